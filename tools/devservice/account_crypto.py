"""The service's own cryptography for accounts, written apart from the program's.

- Session tokens: PASETO v3.public (ECDSA P-384 over SHA-384 of the pre-authentication
  encoding, signature as r || s, 96 bytes), signed with the server key.
- Vouchers: the endorsement key's DER ECDSA/SHA-256 signature over SHA-256(token || server key).
- `encryptedPayload`: ECIES as the program writes it: ephemeral P-384 key (DER SPKI, 120
  bytes) || 12-byte nonce || AES-256-GCM ciphertext, keyed by HKDF-SHA256 (no salt) over the
  ECDH x-coordinate with a shared 16-character info label.
- Device signatures: DER ECDSA/SHA-256 with the key the device bound.
"""
import base64
import hashlib
import json
import struct

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (
    decode_dss_signature, encode_dss_signature)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

DEFAULT_ECIES_INFO = "pwg-ecies-v1-key"
PASETO_HEADER = "v3.public."
COORDINATE = 48


class TokenError(ValueError):
    """A session token that this service did not issue or that no longer holds."""


def new_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP384R1())


def private_pem(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def load_private_pem(data: bytes):
    return serialization.load_pem_private_key(data, None)


def public_b64(key) -> str:
    """Base64 DER SubjectPublicKeyInfo of a private or public key."""
    public = key.public_key() if hasattr(key, "public_key") else key
    return base64.b64encode(public.public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


def load_public_b64(text: str):
    key = serialization.load_der_public_key(base64.b64decode(text, validate=True))
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp384r1":
        raise ValueError("not a P-384 public key")
    return key


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def pae(*pieces: bytes) -> bytes:
    """PASETO's pre-authentication encoding."""
    out = struct.pack("<Q", len(pieces))
    for piece in pieces:
        out += struct.pack("<Q", len(piece) & 0x7FFFFFFFFFFFFFFF) + piece
    return out


def _compressed(public) -> bytes:
    return public.public_bytes(serialization.Encoding.X962,
                               serialization.PublicFormat.CompressedPoint)


def sign_token(key, claims: dict) -> str:
    message = json.dumps(claims, separators=(",", ":")).encode()
    signed = pae(_compressed(key.public_key()), PASETO_HEADER.encode(), message, b"", b"")
    r, s = decode_dss_signature(key.sign(signed, ec.ECDSA(hashes.SHA384())))
    signature = r.to_bytes(COORDINATE, "big") + s.to_bytes(COORDINATE, "big")
    return PASETO_HEADER + _b64url(message + signature)


def verify_token(public, token: str) -> dict:
    """The claims of a token this key signed; TokenError otherwise."""
    if not isinstance(token, str) or not token.startswith(PASETO_HEADER):
        raise TokenError("not a v3.public token")
    body = token[len(PASETO_HEADER):]
    if "." in body:
        raise TokenError("tokens of this service carry no footer")
    try:
        raw = _b64url_decode(body)
    except ValueError as error:
        raise TokenError("token body is not base64url") from error
    if len(raw) <= 2 * COORDINATE:
        raise TokenError("token too short")
    message, signature = raw[:-2 * COORDINATE], raw[-2 * COORDINATE:]
    der = encode_dss_signature(int.from_bytes(signature[:COORDINATE], "big"),
                               int.from_bytes(signature[COORDINATE:], "big"))
    try:
        public.verify(der, pae(_compressed(public), PASETO_HEADER.encode(), message, b"", b""),
                      ec.ECDSA(hashes.SHA384()))
    except InvalidSignature as error:
        raise TokenError("token signature does not verify") from error
    try:
        claims = json.loads(message)
    except ValueError as error:
        raise TokenError("token payload is not JSON") from error
    if not isinstance(claims, dict):
        raise TokenError("token payload is not an object")
    return claims


def voucher(endorsement_key, token: str, server_public_b64: str) -> str:
    digest = hashlib.sha256((token + server_public_b64).encode()).digest()
    return base64.b64encode(endorsement_key.sign(digest, ec.ECDSA(hashes.SHA256()))).decode()


def verify_device_signature(public_b64: str, message: str, signature_b64: str) -> bool:
    try:
        load_public_b64(public_b64).verify(base64.b64decode(signature_b64, validate=True),
                                           message.encode(), ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError, TypeError):
        return False


def ecies_decrypt(server_key, payload_b64: str, info: str = DEFAULT_ECIES_INFO) -> str:
    """The text the program sealed for this key; ValueError when it was sealed for another."""
    try:
        raw = base64.b64decode(payload_b64, validate=True)
    except (ValueError, TypeError) as error:
        raise ValueError("payload is not base64") from error
    if len(raw) < 120 + 12 + 16:
        raise ValueError("payload too short")
    ephemeral = serialization.load_der_public_key(raw[:120])
    shared = server_key.exchange(ec.ECDH(), ephemeral)
    key = HKDF(hashes.SHA256(), 32, None, info.encode()).derive(shared)
    try:
        return AESGCM(key).decrypt(raw[120:132], raw[132:], None).decode()
    except Exception as error:
        raise ValueError("payload does not open with this key") from error


def body_hash(body: bytes) -> str:
    """The signed calls' body digest: BLAKE2b-512 over the body, or over its first and last
    128 bytes when it is longer than 256 bytes."""
    if len(body) > 256:
        body = body[:128] + body[-128:]
    return hashlib.blake2b(body, digest_size=64).hexdigest()
