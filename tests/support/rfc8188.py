"""A small, independent RFC 8188 ("aes128gcm") codec on python3-cryptography,
and the record layout of an end-to-end encrypted share on top of it: the
tests check pwg's streams against it, and pwg against streams made here.

Layout: record 0 holds the JSON metadata (name, type, size) padded to a whole
record; then the content, record_size - 17 bytes a record (the last one
padded); then a last record (delimiter 2) with {"sha256": hex} padded to 128
plaintext bytes.

Command line (keys in base64url):
  rfc8188.py decrypt KEY IN OUT          whole stream, records' content joined
  rfc8188.py open-share KEY IN OUT       a share's stream: writes the content,
                                         prints the metadata and digest as JSON
  rfc8188.py seal-share KEY IN OUT NAME [--record-size N] [--salt HEX]
"""

import base64
import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF, HKDFExpand

TAG = 16
TRAILER_PLAIN = 128


class IntegrityError(Exception):
    pass


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_encode(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def derive(ikm, salt):
    """The content key and the nonce base of RFC 8188, section 2.2 and 2.3."""
    def hkdf(info, length):
        return HKDF(hashes.SHA256(), length, salt, info).derive(ikm)
    return hkdf(b"Content-Encoding: aes128gcm\x00", 16), hkdf(b"Content-Encoding: nonce\x00", 12)


def nonce_for(base, seq):
    return (int.from_bytes(base, "big") ^ seq).to_bytes(12, "big")


def header(salt, rs, keyid=b""):
    return salt + struct.pack(">IB", rs, len(keyid)) + keyid


def seal_record(key, base, seq, content, last, padding=0):
    plain = content + (b"\x02" if last else b"\x01") + b"\x00" * padding
    return AESGCM(key).encrypt(nonce_for(base, seq), plain, None)


def open_record(key, base, seq, record):
    try:
        plain = AESGCM(key).decrypt(nonce_for(base, seq), record, None)
    except Exception as error:  # InvalidTag
        raise IntegrityError(f"record {seq} fails authentication") from error
    stripped = plain.rstrip(b"\x00")
    if not stripped or stripped[-1] not in (1, 2):
        raise IntegrityError(f"record {seq} has no delimiter")
    return stripped[:-1], stripped[-1] == 2


def encrypt(ikm, content_records, salt, rs, keyid=b""):
    """`content_records`: a list of (content, padding); the last is final."""
    key, base = derive(ikm, salt)
    out = [header(salt, rs, keyid)]
    for seq, (content, padding) in enumerate(content_records):
        record = seal_record(key, base, seq, content, seq == len(content_records) - 1, padding)
        if len(record) > rs or (seq < len(content_records) - 1 and len(record) != rs):
            raise ValueError("records must fill rs except the last")
        out.append(record)
    return b"".join(out)


def decrypt_records(ikm, body):
    """Each record's content, in order; the stream must end with its last."""
    salt = body[:16]
    rs, idlen = struct.unpack(">IB", body[16:21])
    if rs < 18:
        raise IntegrityError("record size too small")
    key, base = derive(ikm, salt)
    pos, seq, records = 21 + idlen, 0, []
    while pos < len(body):
        content, last = open_record(key, base, seq, body[pos:pos + rs])
        records.append(content)
        pos += rs
        seq += 1
        if last:
            if pos < len(body):
                raise IntegrityError("data after the last record")
            return records
    raise IntegrityError("the stream ends before its last record")


def decrypt(ikm, body):
    return b"".join(decrypt_records(ikm, body))


def seal_share(ikm, content, name, mime="application/octet-stream", rs=65536 + 17, salt=None):
    """A share's stream for `content`, as the layout above makes it."""
    salt = salt or os.urandom(16)
    per = rs - 17
    meta = json.dumps({"kind": "file", "name": name, "type": mime, "size": len(content)},
                      ensure_ascii=False).encode()
    records = [(meta, per - len(meta))]
    for start in range(0, len(content), per):
        piece = content[start:start + per]
        records.append((piece, per - len(piece)))
    trailer = json.dumps({"sha256": hashlib.sha256(content).hexdigest()},
                         separators=(",", ":")).encode()
    records.append((trailer, TRAILER_PLAIN - len(trailer) - 1))
    return encrypt(ikm, records, salt, rs)


def open_share(ikm, body):
    """(metadata, content, sha256) of a share's stream, every part checked."""
    records = decrypt_records(ikm, body)
    if len(records) < 2:
        raise IntegrityError("no metadata or no digest")
    meta = json.loads(records[0])
    sha256 = json.loads(records[-1])["sha256"]
    content = b"".join(records[1:-1])
    if len(content) != meta["size"]:
        raise IntegrityError("size differs from the metadata")
    if hashlib.sha256(content).hexdigest() != sha256:
        raise IntegrityError("SHA-256 differs")
    return meta, content, sha256


def main(argv):
    command, key = argv[1], b64url_decode(argv[2])
    with open(argv[3], "rb") as source:
        body = source.read()
    if command == "decrypt":
        with open(argv[4], "wb") as out:
            out.write(decrypt(key, body))
    elif command == "open-share":
        meta, content, sha256 = open_share(key, body)
        with open(argv[4], "wb") as out:
            out.write(content)
        print(json.dumps({"metadata": meta, "sha256": sha256}))
    elif command == "seal-share":
        rs = int(argv[argv.index("--record-size") + 1]) if "--record-size" in argv else 65536 + 17
        salt = bytes.fromhex(argv[argv.index("--salt") + 1]) if "--salt" in argv else None
        with open(argv[4], "wb") as out:
            out.write(seal_share(key, body, argv[5], rs=rs, salt=salt))
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except IntegrityError as error:
        print(f"integrity: {error}", file=sys.stderr)
        sys.exit(3)
