"""Signed service calls, checked by an independent verifier.

A loopback HTTP server written here with Python's standard library stands in
for the service. For every request it rebuilds the signed message from what
arrived (method, path without the query, timestamp header, BLAKE2b-512 of the
body) and verifies the ECDSA P-384 / SHA-256 signature with the device's
public key using python3-cryptography. The program's side is the API addon's
own code, driven through the test tool pwg-api-tool.
"""

import base64
import hashlib
import http.server
import json
import os
import subprocess
import threading
import time
from pathlib import Path

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

BUILD_DIR = Path(os.environ.get("PWG_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
TOOL = BUILD_DIR / "tests" / "pwg-api-tool"
SESSION_TOKEN = "v3.public.test-session"


def body_hash(body: bytes) -> str:
    hashed = body if len(body) <= 256 else body[:128] + body[-128:]
    return hashlib.blake2b(hashed, digest_size=64).hexdigest()


class FakeService:
    """Records requests and answers each with the next scripted reply."""

    def __init__(self):
        self.requests = []
        self.replies = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                service.requests.append(
                    {"method": self.command, "target": self.path,
                     "headers": dict(self.headers.items()), "body": body})
                status, content_type, reply = (service.replies.pop(0) if service.replies
                                               else (200, "application/json", b'{"success": true}'))
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = do_PUT = _serve

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service():
    fake = FakeService()
    yield fake
    fake.close()


@pytest.fixture(scope="module")
def device_key():
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build the target pwg-api-tool")
    key = ec.generate_private_key(ec.SECP384R1())
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    return key, base64.b64encode(der).decode()


def run_tool(*args, env=None):
    result = subprocess.run([str(TOOL), *args], capture_output=True, text=True, timeout=60,
                            env={**os.environ, **(env or {})})
    assert result.returncode in (0, 1), result.stderr
    return json.loads(result.stdout)


def signed_call(service, device_key, *args):
    return run_tool("--type", "device", "--base", service.url, "--session-token", SESSION_TOKEN,
                    "--private-key", device_key[1],
                    "--device-id", "0123456789abcdef0123456789abcdef", *args)


def verify(request, key, signed_path=None, hash_of=body_hash):
    """Rebuilds the message from the received request and checks the signature."""
    headers = {name.lower(): value for name, value in request["headers"].items()}
    path = signed_path or request["target"].split("?", 1)[0]
    message = (f"{request['method']} {path}\n{headers['x-pwg-timestamp']}\n"
               f"{hash_of(request['body'])}")
    try:
        key.public_key().verify(base64.b64decode(headers["x-pwg-signature"]), message.encode(),
                                ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def test_signed_get_is_verified_over_the_path_without_parameters(service, device_key):
    before = int(time.time())
    outcome = signed_call(service, device_key, "--endpoint", "upload",
                          "--param", "uid=AbCd1234", "--param", "t=3 hours")
    after = int(time.time())
    assert outcome == {"ok": True, "reply": {"success": True}}
    request = service.requests[-1]
    headers = {name.lower(): value for name, value in request["headers"].items()}
    assert request["target"].startswith("/api/upload?")
    assert headers["authorization"] == "Bearer " + SESSION_TOKEN
    assert headers["content-type"] == "application/json"
    assert before <= int(headers["x-pwg-timestamp"]) <= after
    assert verify(request, device_key[0])
    assert not verify(request, device_key[0], signed_path=request["target"])


def test_signed_json_body_is_compact_ascii_in_callers_order(service, device_key):
    value = {"uid": "AbCd1234", "fileName": "Zoë 😀.txt", "size": 12, "parts": [1, None, True]}
    signed_call(service, device_key, "--method", "post", "--endpoint", "upload/end",
                "--json", json.dumps(value, ensure_ascii=False))
    request = service.requests[-1]
    assert request["body"] == json.dumps(value, separators=(",", ":")).encode()
    assert verify(request, device_key[0])


@pytest.mark.parametrize("size", [255, 256, 257, 4000])
def test_body_hash_covers_whole_body_up_to_256_bytes_then_first_and_last_128(
        service, device_key, size):
    text = "<" + "m" * (size - 2) + ">"
    signed_call(service, device_key, "--method", "put", "--endpoint", "chunk", "--data", text)
    request = service.requests[-1]
    assert len(request["body"]) == size
    assert verify(request, device_key[0])
    whole = lambda body: hashlib.blake2b(body, digest_size=64).hexdigest()  # noqa: E731
    assert verify(request, device_key[0], hash_of=whole) == (size <= 256)


def test_non_ascii_text_counts_bytes_not_characters(service, device_key):
    text = "é" * 128 + "a"  # 129 characters, 257 UTF-8 bytes
    signed_call(service, device_key, "--method", "post", "--endpoint", "upload", "--data", text)
    request = service.requests[-1]
    assert request["body"] == text.encode()
    assert verify(request, device_key[0])


def test_query_in_endpoint_and_absent_namespace_are_signed_as_sent(service, device_key):
    signed_call(service, device_key, "--endpoint", "tunnels?size=2048")
    assert verify(service.requests[-1], device_key[0], signed_path="/api/tunnels?size=2048")
    signed_call(service, device_key, "--endpoint", "/user/authentication", "--no-namespace")
    assert service.requests[-1]["target"] == "/user/authentication"
    assert verify(service.requests[-1], device_key[0])


@pytest.mark.parametrize("status, content_type, body, error, message", [
    (401, "application/json", b'{"message": "Session expired"}',
     "UnauthenticatedError", "Session expired"),
    (400, "application/json", b'{"error": "bad"}', "UnauthenticatedError", "Request failed"),
    (403, "text/html", b"<html>Forbidden</html>", "UnauthorizedError", "HTTP 403 error"),
    (404, "application/json", b'{"message": "gone"}', "HttpStatusError", None),
])
def test_rejections_are_mapped(service, device_key, status, content_type, body, error, message):
    service.replies.append((status, content_type, body))
    outcome = signed_call(service, device_key, "--endpoint", "upload")
    assert outcome["ok"] is False
    assert outcome["error"] == error
    assert outcome["statusCode"] == status
    if message is not None:
        assert outcome["message"] == message


@pytest.mark.parametrize("value, expected", [
    ("True", "http://127.0.0.1:8000"),
    ("true", "https://parcelwing.app"),
    ("http://127.0.0.1:1234", "http://127.0.0.1:1234"),
    ("", "https://parcelwing.app"),
])
def test_fileshare_test_selects_the_service(value, expected):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build the target pwg-api-tool")
    env = {k: v for k, v in os.environ.items() if k != "PWG_SERVICE_HOST"}
    env["FILESHARE_TEST"] = value
    result = subprocess.run([str(TOOL), "--print-server"], capture_output=True, text=True,
                            timeout=30, env=env)
    assert result.stdout.strip() == expected
