"""The service's account side: login pages and forms, the login poll, authorization, device
binding, the server key, user information, and the check of signed calls.

Browsers get HTML pages; the program (which does not ask for text/html) gets JSON. Every form
POST needs the CSRF token of the page it came from, in the form and in the "csrftoken" cookie.
"""
import collections
import datetime
import hmac
import json
import html
import logging
import re
import secrets
import time
from urllib.parse import quote, urlencode

from aiohttp import web

from . import account_crypto as crypto
from .accounts import TOKEN_TTL, AccountStore, KeyFile
from .api import error_response, json_response, read_json

log = logging.getLogger("devservice.accounts")

CSRF_COOKIE = "csrftoken"
CSRF_FIELD = "csrfmiddlewaretoken"
EMAIL = re.compile(r"[^@\s]{1,64}@[^@\s]+\.[^@\s]+")
SIGNED_WINDOW = 300  # seconds a signed call's time may differ from the service's clock
BIND_SCOPE, DEVICE_SCOPE = "bind", "device"
REQUIRED_CLAIMS = ("email", "deviceId", "nonce", "serialNumber")

# What the reply-* switches put in place of an account call's answer.
REPLY_FAULTS = ("reply-html", "reply-500", "reply-not-json", "reply-empty-object", "reply-close")


def wants_html(request) -> bool:
    return "text/html" in request.headers.get("Accept", "")


def iso(seconds) -> str:
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()


def page(title, body, status=200, csrf=None) -> web.Response:
    document = (
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>"
        f"{html.escape(title)} - Parcelwing (development)</title></head>\n"
        f"<body><h1>{html.escape(title)}</h1>\n{body}\n</body></html>\n"
    )
    response = web.Response(text=document, status=status, content_type="text/html")
    if csrf:
        response.set_cookie(CSRF_COOKIE, csrf, httponly=True, samesite="Lax", path="/")
    return response


def form(action, fields, hidden, csrf, button):
    inputs = "".join(f'<input type="hidden" name="{html.escape(k)}" value="{html.escape(v)}">\n'
                     for k, v in hidden.items() if v is not None)
    visible = "".join(
        f'<label>{html.escape(label)} <input name="{name}" id="{name}" type="{kind}" '
        f'required autofocus></label>\n' for name, label, kind in fields)
    return (f'<form method="post" action="{html.escape(action)}">\n'
            f'<input type="hidden" name="{CSRF_FIELD}" value="{csrf}">\n{inputs}{visible}'
            f'<button type="submit" id="submit">{html.escape(button)}</button>\n</form>')


class AccountService:
    def __init__(self, state_dir, faults, ecies_info=crypto.DEFAULT_ECIES_INFO):
        self.store = AccountStore(state_dir)
        self.server_key = KeyFile(state_dir / "server-key.pem")
        self.endorsement_key = KeyFile(state_dir / "endorsement-key.pem")
        self.faults = faults
        self.ecies_info = ecies_info
        self.call_counts = collections.Counter()

    # --- helpers --------------------------------------------------------------------------

    def issue_token(self, account, device_id, scope) -> dict:
        """A session token with its server key and voucher, as the poll and authorization
        hand them out (bent by the token and voucher switches)."""
        now = int(time.time())
        claims = {"email": account["email"], "deviceId": device_id,
                  "nonce": secrets.token_hex(16), "serialNumber": account["serialNumber"],
                  "scope": scope, "iat": iso(now), "exp": iso(now + TOKEN_TTL)}
        if self.faults.on("token-without-nonce"):
            del claims["nonce"]
        if self.faults.on("token-without-serial"):
            del claims["serialNumber"]
        token = crypto.sign_token(self.server_key.key, claims)
        server_public = self.server_key.public_b64
        if self.faults.on("token-malformed"):
            token = "v4" + token[2:]
        signer = crypto.new_key() if self.faults.on("wrong-voucher") else self.endorsement_key.key
        reply = {"token": token, "serverPublicKey": server_public,
                 "voucher": crypto.voucher(signer, token, server_public)}
        if self.faults.on("no-voucher"):
            del reply["voucher"]
        return reply

    def session_claims(self, request, scope):
        """The claims of the bearer token; 400 without one, 401 when it does not hold."""
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer ") or not header[7:].strip():
            raise web.HTTPBadRequest(text='{"message": "Missing bearer token"}',
                                     content_type="application/json")
        try:
            claims = crypto.verify_token(self.server_key.key.public_key(), header[7:].strip())
            expires = datetime.datetime.fromisoformat(claims["exp"]).timestamp()
        except (crypto.TokenError, KeyError, TypeError, ValueError) as error:
            raise unauthorized(f"Session not accepted: {error}") from error
        if expires < time.time():
            raise unauthorized("Session expired")
        if claims.get("scope") != scope or any(
                not isinstance(claims.get(name), str) for name in REQUIRED_CLAIMS):
            raise unauthorized("Session not valid for this call")
        return claims

    async def verify_signed(self, request):
        """The account and device of a signed call: 400 when its headers are missing, 401
        when its session, time or signature is not accepted, 403 when the device is not
        bound to the account."""
        timestamp = request.headers.get("X-PWG-Timestamp")
        signature = request.headers.get("X-PWG-Signature")
        if not timestamp or not signature:
            raise web.HTTPBadRequest(text='{"message": "Missing request signature"}',
                                     content_type="application/json")
        claims = self.session_claims(request, DEVICE_SCOPE)
        if not re.fullmatch(r"\d{1,12}", timestamp) or \
                abs(time.time() - int(timestamp)) > SIGNED_WINDOW:
            raise unauthorized("Request time outside the allowed window")
        device = self.store.device(claims["serialNumber"], claims["deviceId"])
        if device is None:
            raise web.HTTPForbidden(text='{"message": "Device not bound to this account"}',
                                    content_type="application/json")
        digest = crypto.body_hash(await request.read())
        # Query parameters are not signed, a query written into the endpoint is: try both.
        paths = [request.raw_path.split("?", 1)[0], request.raw_path]
        if not any(crypto.verify_device_signature(
                device["publicKey"], f"{request.method} {path}\n{timestamp}\n{digest}",
                signature) for path in paths):
            raise unauthorized("Request signature does not verify")
        return claims

    async def check_csrf(self, request):
        fields = await request.post()
        sent = fields.get(CSRF_FIELD, "")
        cookie = request.cookies.get(CSRF_COOKIE, "")
        if not sent or not cookie or not hmac.compare_digest(str(sent), cookie):
            if wants_html(request):
                raise web.HTTPForbidden(text="CSRF verification failed. Reload the page.")
            raise web.HTTPForbidden(text='{"message": "CSRF verification failed"}',
                                    content_type="application/json")
        return fields

    # --- pages and forms ------------------------------------------------------------------

    async def login_page(self, request):
        csrf = secrets.token_urlsafe(32)
        hidden = {"deviceId": request.query.get("deviceId"),
                  "session": request.query.get("session"), "source": "web"}
        return page("Log in to Parcelwing", "<p>Enter your e-mail address. A new address "
                    "registers an account.</p>\n" +
                    form("/user/login", [("email", "E-mail", "email")], hidden, csrf,
                         "Send code"), csrf=csrf)

    async def login_post(self, request):
        fields = await self.check_csrf(request)
        email = str(fields.get("email", "")).strip()
        if not EMAIL.fullmatch(email) or len(email) > 254:
            if wants_html(request):
                return page("Log in to Parcelwing", "<p>That is not an e-mail address.</p>"
                            '<p><a href="javascript:history.back()">Back</a></p>', 400)
            return error_response(400, "Enter a valid e-mail address")
        self.store.ensure_account(email)
        token = self.store.start_login(email, fields.get("session") or None,
                                       fields.get("deviceId") or None)
        self.store.send_code(email)
        log.info("login code mailed to %s", email)
        if fields.get("source") == "cli" or not wants_html(request):
            return json_response({"token": token})
        raise web.HTTPSeeOther("/user/login/otp?" + urlencode({"email": email}, quote_via=quote))

    async def otp_page(self, request, message=None, status=200):
        csrf = secrets.token_urlsafe(32)
        email = request.query.get("email", "")
        note = f'<p class="error" id="error">{html.escape(message)}</p>\n' if message else ""
        return page("Enter your code", f"{note}<p>We mailed a code to "
                    f"<b>{html.escape(email)}</b>.</p>\n" +
                    form("/user/login/otp?" + urlencode({"email": email}, quote_via=quote),
                         [("otp", "Code", "text")], {"email": email}, csrf, "Log in"),
                    status, csrf=csrf)

    async def otp_post(self, request):
        fields = await self.check_csrf(request)
        email = str(fields.get("email", "")).strip()
        code = str(fields.get("otp", "")).strip()
        if not self.store.use_code(email, code):
            if wants_html(request):
                return await self.otp_page(request, "Invalid or expired code", 400)
            return json_response({"success": False, "message": "Invalid or expired code"})
        self.store.verify_logins(email)
        if wants_html(request):
            return page("You are logged in", '<p id="done">Parcelwing on your computer is '
                        "now logged in. You can close this page.</p>")
        return json_response({"success": True})

    # --- calls of the program -------------------------------------------------------------

    async def poll(self, request):
        query = request.query
        device_id = query.get("deviceId")
        if not device_id:
            return error_response(400, "deviceId is required")
        pending = json_response({"status": "pending"})
        if self.faults.on("poll-never"):
            return pending
        token, email, session = query.get("token"), query.get("email"), query.get("session")
        if token and email:
            login = self.store.take_verified_login(token, email)
            if login is None:
                return pending
            return json_response(self.issue_token(self.store.ensure_account(email), device_id,
                                                  BIND_SCOPE))
        if session:
            login = self.store.take_login_for_session(session, device_id)
            if login is not None:
                return json_response({"email": login["email"], "token": login["queryToken"]})
        return pending

    async def authorize(self, request):
        value = await read_json(request)
        if not isinstance(value, dict) or not isinstance(value.get("encryptedPayload"), str) \
                or not isinstance(value.get("signature"), str):
            return error_response(400, "encryptedPayload and signature are required")
        if self.faults.on("authorize-403"):
            return error_response(403, "Server key has changed")
        if self.faults.take("rotate-key"):
            self.server_key.replace()
            log.info("server key rotated")
        try:
            payload = crypto.ecies_decrypt(self.server_key.key, value["encryptedPayload"],
                                           self.ecies_info)
        except ValueError:
            return error_response(403, "Server key has changed")
        parts = payload.split(":", 2)
        if len(parts) != 3:
            return error_response(400, "Malformed payload")
        device_id, serial, _client_version = parts
        device = self.store.device(serial, device_id)
        account = self.store.account_by_serial(serial)
        if device is None or account is None or self.faults.on("unknown-device"):
            return error_response(401, "Device not bound to this account")
        if not crypto.verify_device_signature(device["publicKey"], value["encryptedPayload"],
                                              value["signature"]):
            return error_response(401, "Signature does not verify")
        return json_response(self.issue_token(account, device_id, BIND_SCOPE))

    async def device_login(self, request):
        claims = self.session_claims(request, BIND_SCOPE)
        value = await read_json(request)
        names = ("deviceId", "clientPublicKey", "signature", "serialNumber")
        if not isinstance(value, dict) or any(not isinstance(value.get(n), str) for n in names):
            return error_response(400, "deviceId, clientPublicKey, signature and serialNumber "
                                  "are required")
        if value["deviceId"] != claims["deviceId"] or \
                value["serialNumber"] != claims["serialNumber"]:
            return error_response(403, "Token was issued for another device or account")
        message = claims["nonce"] + value["deviceId"] + value["serialNumber"]
        if not crypto.verify_device_signature(value["clientPublicKey"], message,
                                              value["signature"]):
            return error_response(401, "Binding signature does not verify")
        account = self.store.account_by_serial(claims["serialNumber"])
        if account is None:
            return error_response(401, "Unknown account")
        self.store.bind_device(account["serialNumber"], value["deviceId"],
                               value["clientPublicKey"])
        log.info("device %s bound to %s", value["deviceId"], account["email"])
        final = self.issue_token(account, value["deviceId"], DEVICE_SCOPE)
        return json_response({"token": final["token"], "serverTime": int(time.time())})

    async def server_key_get(self, _request):
        return json_response({"serverPublicKey": self.server_key.public_b64})

    async def user_information(self, request):
        account = self.store.account_by_serial(request.match_info["serialNumber"])
        if account is None:
            return json_response({"result": False, "message": "No account with this key"})
        return json_response({"result": True, "user": account["name"],
                              "email": account["email"]})

    # --- developer routes -----------------------------------------------------------------

    async def mailbox(self, request):
        return json_response({"messages": self.store.mailbox.messages(
            request.query.get("email"))})

    async def signed_check(self, request):
        claims = await self.verify_signed(request)
        return json_response({"email": claims["email"], "deviceId": claims["deviceId"]})

    async def forget_device(self, request):
        value = await read_json(request)
        self.store.forget_device(value.get("serialNumber"), value.get("deviceId"))
        return json_response({})

    async def calls(self, _request):
        return json_response({"calls": dict(self.call_counts)})

    # --- faults on the answers ------------------------------------------------------------

    @web.middleware
    async def count_calls(self, request, handler):
        """Counts the calls of the program, for tests ("GET /api/server/key": 1)."""
        if not request.path.startswith("/_dev/"):
            self.call_counts[f"{request.method} {request.path}"] += 1
        return await handler(request)

    @web.middleware
    async def reply_faults(self, request, handler):
        is_page = request.method == "GET" and request.path in ("/user/login", "/user/login/otp")
        is_call = request.path.startswith(("/user/", "/api/"))
        active = [name for name in REPLY_FAULTS if self.faults.on(name)]
        if not is_call or is_page or not active:
            return await handler(request)
        fault = active[0]
        if fault == "reply-close":
            request.transport.abort()
            return web.Response()
        if fault == "reply-html":
            return web.Response(status=502, content_type="text/html", text=(
                "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 "
                "Bad Gateway</h1></center><hr><center>nginx</center></body></html>\n"))
        if fault == "reply-500":
            return error_response(500, "internal error")
        if fault == "reply-not-json":
            return web.Response(text="<html><body>Welcome</body></html>",
                                content_type="text/html")
        return json_response({})

    def add_routes(self, app: web.Application):
        app.middlewares.append(self.count_calls)
        app.middlewares.append(self.reply_faults)
        app.add_routes([
            web.get("/user/login", self.login_page),
            web.post("/user/login", self.login_post),
            web.get("/user/login/otp", self.otp_page),
            web.post("/user/login/otp", self.otp_post),
            web.get("/user/authentication", self.poll),
            web.post("/user/authentication", self.authorize),
            web.post("/api/device/login", self.device_login),
            web.get("/api/server/key", self.server_key_get),
            web.get("/api/user/{serialNumber}", self.user_information),
            web.get("/_dev/mailbox", self.mailbox),
            web.get("/_dev/calls", self.calls),
            web.route("*", "/_dev/signed", self.signed_check),
            web.post("/_dev/forget-device", self.forget_device),
        ])


def unauthorized(message):
    return web.HTTPUnauthorized(text=json.dumps({"message": message}),
                                content_type="application/json")
