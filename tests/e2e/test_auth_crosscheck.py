"""Cross-checks the account package's cryptography against an independent
implementation (python3-cryptography and hashlib).

The program's side runs through tests/support/auth_tool (pwg-auth-tool):
one command per call, a JSON object in, a JSON object out, binary as hex.
"""
import base64
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def tool_path():
    explicit = os.environ.get("PWG_AUTH_TOOL")
    if explicit:
        return explicit
    build = os.environ.get("PWG_BUILD_DIR")
    if not build:
        pytest.skip("PWG_BUILD_DIR is not set")
    return str(Path(build) / "tests" / "pwg-auth-tool")


def tool(command, **arguments):
    """Runs one command; answers (ok, reply)."""
    done = subprocess.run([tool_path(), command], input=json.dumps(arguments).encode(),
                          capture_output=True, timeout=60)
    reply = json.loads(done.stdout)
    return done.returncode == 0, reply


def ok(command, **arguments):
    success, reply = tool(command, **arguments)
    assert success, reply
    return reply


@pytest.fixture(scope="module")
def labels():
    return ok("labels")


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER,
                                   serialization.PublicFormat.SubjectPublicKeyInfo)


def b64(data):
    return base64.b64encode(data).decode()


def hkdf(material, length, info):
    return HKDF(hashes.SHA256(), length, salt=None, info=info).derive(material)


def test_key_pair_formats_match_pkcs8_and_spki_on_p384():
    pair = ok("keypair")
    private = serialization.load_der_private_key(base64.b64decode(pair["privateKey"]), None)
    assert isinstance(private.curve, ec.SECP384R1)
    assert len(pair["publicKey"]) == 160
    assert b64(spki(private.public_key())) == pair["publicKey"]
    assert b64(private.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                     serialization.NoEncryption())) == pair["privateKey"]

    # A key made elsewhere: the program derives the same public key.
    foreign = ec.generate_private_key(ec.SECP384R1())
    foreign_der = foreign.private_bytes(serialization.Encoding.DER,
                                        serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption())
    assert ok("derive-public", privateKey=b64(foreign_der))["publicKey"] == b64(
        spki(foreign.public_key()))


@pytest.mark.parametrize("message", ["", "nonce" "0123456789abcdef" "SERIAL", "gr\u00fc\u00df"])
def test_signatures_verify_with_sha256_and_not_sha384(message):
    pair = ok("keypair")
    public = serialization.load_der_public_key(base64.b64decode(pair["publicKey"]))
    signature = base64.b64decode(ok("sign", message=message, privateKey=pair["privateKey"])
                                 ["signature"])
    public.verify(signature, message.encode(), ec.ECDSA(hashes.SHA256()))
    with pytest.raises(InvalidSignature):
        public.verify(signature, message.encode(), ec.ECDSA(hashes.SHA384()))

    # And the other way: a signature made here verifies in the program.
    private = serialization.load_der_private_key(base64.b64decode(pair["privateKey"]), None)
    foreign = private.sign(message.encode(), ec.ECDSA(hashes.SHA256()))
    assert ok("verify-signature", message=message, signature=b64(foreign),
              publicKey=pair["publicKey"])["valid"] is True
    assert ok("verify-signature", message=message + "!", signature=b64(foreign),
              publicKey=pair["publicKey"])["valid"] is False


def test_voucher_made_by_an_endorsement_key_verifies_only_for_its_token_and_key():
    endorsement = ec.generate_private_key(ec.SECP384R1())
    endorsement_b64 = b64(spki(endorsement.public_key()))
    token = "v3.public." + base64.urlsafe_b64encode(b'{"email":"a@b.c"}' + bytes(96)).decode()
    server_key = b64(spki(ec.generate_private_key(ec.SECP384R1()).public_key()))
    digest = hashlib.sha256((token + server_key).encode()).digest()
    voucher = b64(endorsement.sign(digest, ec.ECDSA(hashes.SHA256())))

    assert ok("verify-voucher", token=token, serverPublicKey=server_key, voucher=voucher,
              endorsementPublicKey=endorsement_b64)["valid"] is True
    for name, arguments in {
        "token changed": dict(token=token[:-1] + ("A" if token[-1] != "A" else "B"),
                              serverPublicKey=server_key),
        "order swapped": dict(token=server_key, serverPublicKey=token),
    }.items():
        success, reply = tool("verify-voucher", voucher=voucher,
                              endorsementPublicKey=endorsement_b64, **arguments)
        assert not success, name
        assert "InvalidSignatureError" in reply["error"], name


@pytest.mark.parametrize("data", ["", "7d793037a0760186574b0282f2f435e7:SERIAL-1:3.6",
                                  "\u00e9" * 300])
def test_public_key_encryption_opens_with_the_same_ecies_form(data, labels):
    recipient = ec.generate_private_key(ec.SECP384R1())
    encrypted = base64.b64decode(ok("ecies", data=data, publicKey=b64(spki(recipient.public_key())))
                                 ["encrypted"])
    assert len(encrypted) == 148 + len(data.encode())
    ephemeral = serialization.load_der_public_key(encrypted[:120])
    assert isinstance(ephemeral.curve, ec.SECP384R1)
    shared = recipient.exchange(ec.ECDH(), ephemeral)
    key = hkdf(shared, 32, labels["eciesInfo"].encode("ascii"))
    assert len(labels["eciesInfo"]) == 16
    plain = AESGCM(key).decrypt(encrypted[120:132], encrypted[132:], None)
    assert plain == data.encode()


@pytest.mark.parametrize("material,length,info", [
    (b"", 32, b""),
    (b"device-id" + "jos\u00e9@example.com".encode(), 32, b"label"),
    (os.urandom(48), 32, b"pwg-ecies-v1-key"),
    (os.urandom(7), 80, os.urandom(20)),
])
def test_derive_key_matches_hkdf_sha256_without_salt(material, length, info):
    assert ok("derive-key", keyMaterial=material.hex(), length=length, info=info.hex())["key"] == \
        hkdf(material, length, info).hex()


@pytest.mark.parametrize("key_size", [16, 24, 32])
@pytest.mark.parametrize("size", [0, 1, 16, 1000])
def test_aes_gcm_agrees_in_both_directions(key_size, size):
    key, plaintext, nonce = os.urandom(key_size), os.urandom(size), os.urandom(12)
    given = ok("gcm-encrypt", key=key.hex(), plaintext=plaintext.hex(), nonce=nonce.hex())
    assert given["nonce"] == nonce.hex()
    assert given["ciphertext"] == AESGCM(key).encrypt(nonce, plaintext, None).hex()

    fresh = ok("gcm-encrypt", key=key.hex(), plaintext=plaintext.hex())
    assert len(bytes.fromhex(fresh["nonce"])) == 12
    assert AESGCM(key).decrypt(bytes.fromhex(fresh["nonce"]), bytes.fromhex(fresh["ciphertext"]),
                               None) == plaintext

    sealed = bytearray(AESGCM(key).encrypt(nonce, plaintext, None))
    assert ok("gcm-decrypt", key=key.hex(), nonce=nonce.hex(),
              ciphertext=sealed.hex())["plaintext"] == plaintext.hex()
    sealed[-1] ^= 1
    success, reply = tool("gcm-decrypt", key=key.hex(), nonce=nonce.hex(), ciphertext=sealed.hex())
    assert not success and "InvalidTagError" in reply["error"]


@pytest.mark.parametrize("size", [0, 15, 16, 33])
def test_aes_cbc_agrees_in_both_directions(size):
    key = os.urandom(32)
    data = os.urandom(size // 2).hex()[:size].encode()
    encrypted = base64.b64decode(ok("cbc-encrypt", data=data.hex(), key=b64(key))["encrypted"])
    assert len(encrypted) == 16 + (size // 16 + 1) * 16
    decryptor = Cipher(algorithms.AES(key), modes.CBC(encrypted[:16])).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    padded = decryptor.update(encrypted[16:]) + decryptor.finalize()
    assert unpadder.update(padded) + unpadder.finalize() == data

    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    foreign = iv + encryptor.update(padder.update(data) + padder.finalize()) + encryptor.finalize()
    assert ok("cbc-decrypt", encrypted=b64(foreign), key=b64(key))["text"] == data.decode()


@pytest.mark.parametrize("digest_size", [16, 64])
@pytest.mark.parametrize("size", [0, 3, 128, 255, 256, 257, 4096])
def test_blake2b_matches_hashlib(digest_size, size):
    data = bytes(range(256)) * (size // 256) + bytes(range(size % 256))
    assert ok("blake2b", data=data.hex(), size=digest_size)["digest"] == \
        hashlib.blake2b(data, digest_size=digest_size).hexdigest()


def test_device_id_is_blake2b_128_of_the_machine_id():
    device_id = ok("device-id")["deviceId"]
    machine_id = Path("/etc/machine-id")
    if not machine_id.is_file() or len(machine_id.read_text().strip()) != 32:
        pytest.skip("this machine has no usable /etc/machine-id")
    value = machine_id.read_text().strip().lower()
    assert device_id == hashlib.blake2b(value.encode(), digest_size=16).hexdigest()


def credential_arguments(tmp_path):
    device_key = ec.generate_private_key(ec.SECP384R1())
    return dict(
        deviceId="5d41402abc4b2a76b9719d911017c592",
        publicDeviceId="7d793037a0760186574b0282f2f435e7",
        email="jos\u00e9+pwg@example.com",
        privateKey=b64(device_key.private_bytes(serialization.Encoding.DER,
                                                serialization.PrivateFormat.PKCS8,
                                                serialization.NoEncryption())),
        publicKey=b64(spki(device_key.public_key())),
        serialNumber="ACCOUNT-KEY-1",
        serverPublicKey=b64(spki(ec.generate_private_key(ec.SECP384R1()).public_key())),
    )


def test_credential_file_written_by_the_program_opens_here(tmp_path, labels):
    arguments = credential_arguments(tmp_path)
    saved = ok("save-credentials", dir=str(tmp_path), **arguments)
    path = Path(saved["path"])
    assert path == tmp_path / ".credential"
    text = path.read_text(encoding="ascii")
    stored = json.loads(text)
    assert list(stored) == ["nonce", "serverPublicKey", "email", "ciphertext", "version"]
    assert text == json.dumps(stored, indent=2), "indent 2, ASCII escapes, no final line end"
    assert stored["email"] == arguments["email"] and stored["version"] == 1

    key = hkdf((arguments["deviceId"] + arguments["email"]).encode(), 32,
               labels["credentialInfo"].encode())
    plain = AESGCM(key).decrypt(base64.b64decode(stored["nonce"]),
                                base64.b64decode(stored["ciphertext"]), None)
    sealed = json.loads(plain)
    assert plain.decode() == json.dumps(sealed, separators=(",", ":"))
    assert list(sealed) == ["clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber",
                            "createdAt"]
    assert sealed["deviceId"] == arguments["publicDeviceId"]
    assert sealed["clientPrivateKey"] == arguments["privateKey"]
    from datetime import datetime, timedelta, timezone
    created = datetime.fromisoformat(sealed["createdAt"])
    assert created.utcoffset() == timedelta(0)
    assert abs(datetime.now(timezone.utc) - created) < timedelta(minutes=5)


def test_credential_file_written_here_loads_in_the_program(tmp_path, labels):
    arguments = credential_arguments(tmp_path)
    sealed = {"clientPrivateKey": arguments["privateKey"],
              "clientPublicKey": arguments["publicKey"],
              "deviceId": arguments["publicDeviceId"],
              "serialNumber": arguments["serialNumber"],
              "createdAt": "2025-01-31T12:00:00.123456+00:00"}
    key = hkdf((arguments["deviceId"] + arguments["email"]).encode(), 32,
               labels["credentialInfo"].encode())
    nonce = os.urandom(12)
    ciphertext = AESGCM(key).encrypt(nonce, json.dumps(sealed, separators=(",", ":")).encode(),
                                     None)
    path = tmp_path / ".credential"
    path.write_text(json.dumps({"nonce": b64(nonce),
                                "serverPublicKey": arguments["serverPublicKey"],
                                "email": arguments["email"],
                                "ciphertext": b64(ciphertext),
                                "version": 1}, indent=2))

    loaded = ok("load-credentials", path=str(path), deviceId=arguments["deviceId"],
                email=arguments["email"])["credentials"]
    assert loaded == dict(sealed, serverPublicKey=arguments["serverPublicKey"])
    assert ok("load-credentials", path=str(path), deviceId=arguments["publicDeviceId"],
              email=arguments["email"])["credentials"] is None
