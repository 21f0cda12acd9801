"""The development service's account side on its own: the login protocol a client walks,
the check of signed calls, and accounts that survive a restart with --state-dir.

The client here is written apart from pwg's (Python's cryptography), so the service is checked
against a second reading of the protocol; pwg itself meets the service in test_accounts.py.
"""
import base64
import hashlib
import http.cookiejar
import json
import time
import urllib.error
import urllib.request
from urllib.parse import quote, urlencode

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

from devservice_fixture import devservice, devservice_factory  # noqa: F401


def call(url, data=None, headers=None, method=None, opener=None):
    request = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with (opener or urllib.request.build_opener()).open(request, timeout=10) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def form_post(service, path, fields):
    """GET the page for its CSRF token and cookie, then POST the form, as pwg does."""
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    page = opener.open(service.api_url + path, timeout=10).read().decode()
    csrf = page.split('name="csrfmiddlewaretoken" value="')[1].split('"')[0]
    body = urlencode({"csrfmiddlewaretoken": csrf, **fields}).encode()
    return call(service.api_url + path, body, opener=opener)


def sign(key, message: bytes) -> str:
    return base64.b64encode(key.sign(message, ec.ECDSA(hashes.SHA256()))).decode()


def public_b64(key) -> str:
    return base64.b64encode(key.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)).decode()


def claims_of(token):
    body = token.split(".", 2)[2]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))[:-96])


def bound_device(service, email="mallory@example.test", device_id="d" * 32):
    """Walks the code login and binds a fresh key: (device key, final token, claims)."""
    status, reply = form_post(service, "/user/login", {"email": email, "source": "cli"})
    assert status == 200, reply
    query_token = reply["token"]
    code = call(service.api_url + "/_dev/mailbox?email=" + quote(email))[1]["messages"][-1]["code"]
    assert form_post(service, "/user/login/otp", {"otp": code, "email": email}) == \
        (200, {"success": True})
    # A code works once.
    assert form_post(service, "/user/login/otp", {"otp": code, "email": email})[1]["success"] \
        is False
    poll = service.api_url + "/user/authentication?" + urlencode(
        {"deviceId": device_id, "clientVersion": "3.6", "token": query_token, "email": email})
    status, reply = call(poll)
    assert set(reply) == {"token", "serverPublicKey", "voucher"}
    claims = claims_of(reply["token"])
    key = ec.generate_private_key(ec.SECP384R1())
    body = {"deviceId": device_id, "clientPublicKey": public_b64(key),
            "signature": sign(key, (claims["nonce"] + device_id + claims["serialNumber"]).encode()),
            "serialNumber": claims["serialNumber"]}
    status, bound = call(service.api_url + "/api/device/login", json.dumps(body).encode(),
                         {"Authorization": "Bearer " + reply["token"],
                          "Content-Type": "application/json"})
    assert status == 200 and isinstance(bound["serverTime"], int), bound
    return key, bound["token"], claims


def signed_headers(key, token, method, path, body=b"", timestamp=None):
    timestamp = str(int(time.time()) if timestamp is None else timestamp)
    digest = hashlib.blake2b(body if len(body) <= 256 else body[:128] + body[-128:],
                             digest_size=64).hexdigest()
    return {"Authorization": "Bearer " + token, "X-PWG-Timestamp": timestamp,
            "X-PWG-Signature": sign(key, f"{method} {path}\n{timestamp}\n{digest}".encode()),
            "Content-Type": "application/json"}


def test_signed_calls_are_checked_for_session_time_body_and_device(devservice):
    key, token, claims = bound_device(devservice)
    url = devservice.api_url + "/_dev/signed"
    body = b'{"fileName":"' + b"x" * 300 + b'"}'
    good = signed_headers(key, token, "POST", "/_dev/signed", body)
    assert call(url, body, good) == (200, {"email": "mallory@example.test",
                                           "deviceId": "d" * 32})
    other_key = ec.generate_private_key(ec.SECP384R1())
    rows = [
        ({k: v for k, v in good.items() if k != "X-PWG-Signature"}, body, 400),
        ({**good, "Authorization": "Bearer v3.public.AAAA"}, body, 401),
        (signed_headers(key, token, "POST", "/_dev/signed", body, time.time() - 3600), body, 401),
        (good, body[:-2] + b'y"}', 401),
        (signed_headers(other_key, token, "POST", "/_dev/signed", body), body, 401),
    ]
    for headers, sent, status in rows:
        assert call(url, sent, headers)[0] == status, headers
    # The binding token is for binding only; the device's own token is needed.
    status, _ = call(devservice.api_url + "/api/device/login", b"{}",
                     {"Authorization": "Bearer " + token})
    assert status == 401
    # A device the account no longer knows is not permitted.
    call(devservice.api_url + "/_dev/forget-device",
         json.dumps({"serialNumber": claims["serialNumber"], "deviceId": "d" * 32}).encode())
    assert call(url, body, signed_headers(key, token, "POST", "/_dev/signed", body))[0] == 403


def test_accounts_keys_and_mail_survive_a_restart_with_a_state_dir(devservice_factory, tmp_path):
    state = tmp_path / "state"
    first = devservice_factory("--state-dir", str(state))
    _, _, claims = bound_device(first, "niaj@example.test")
    endorsement = first.env["PWG_ENDORSEMENT_PUBLIC_KEY"]
    assert (state / "mailbox" / "niaj@example.test.jsonl").is_file()
    first.stop()

    second = devservice_factory("--state-dir", str(state))
    assert second.env["PWG_ENDORSEMENT_PUBLIC_KEY"] == endorsement
    assert second.env["FILESHARE_TEST"] == second.api_url
    assert call(second.api_url + "/api/user/" + claims["serialNumber"]) == (
        200, {"result": True, "user": "niaj", "email": "niaj@example.test"})


@pytest.mark.parametrize("path, fields", [
    ("/user/login", {"email": "a@b.test", "source": "cli"}),
    ("/user/login/otp", {"email": "a@b.test", "otp": "123456"}),
])
def test_forms_refuse_a_post_without_the_page_token(devservice, path, fields):
    status, reply = call(devservice.api_url + path, urlencode(fields).encode())
    assert (status, reply) == (403, {"message": "CSRF verification failed"})
