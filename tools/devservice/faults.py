"""Fault switches: ways the tunnel server and the account side can misbehave on purpose, to
test their clients.

Switches are set on the command line (--fault NAME) or at run time through the developer
endpoint (PUT /_dev/faults). They apply to connections that arrive after they are set, except
the LIVE ones, which act on the tunnel server at once, open connections included.
"""

FAULTS = {
    "garbage": "the first frame on a new connection is not JSON",
    "long-frame": "the first frame on a new connection is 300 bytes long",
    "max-frame": "a 256-byte frame of an unknown message comes just before the Hello answer",
    "bad-challenge": "the challenge carries text that is no UUID",
    "error": "the answer to Hello is an Error message",
    "close-handshake": "the connection is closed right after the client's first message",
    "stall": "after the TLS handshake the server says nothing at all",
    "stall-handshake": "the TCP connection is accepted but the TLS handshake never starts",
    "wrong-cert": "the tunnel endpoint presents a certificate for another name",
    "heartbeat-before-hello": "a Heartbeat comes just before the Hello answer",
    "listen-noise": "after Hello: an Error, a frame that is not JSON and an unknown message",
    "listen-long-frame": "after Hello: a 300-byte frame",
    "drop-data": "once: the next connection while a visitor waits is closed before TLS, "
    "and that visitor is given up",
    "down": "the tunnel server is down: setting it cuts every tunnel connection, new ones are "
    "refused, and clearing it makes the endpoint listen again on the same port",
    "silent": "the tunnel server stops answering without closing anything: no heartbeats, "
    "announcements or replies on any connection, open ones too, until it is cleared",
    # The account side.
    "rotate-key": "once: the next authorization replaces the server key and answers 403; "
    "the new key is then served",
    "authorize-403": "every authorization answers 403, as if the key kept changing",
    "wrong-voucher": "vouchers are signed by a key other than the endorsement key",
    "no-voucher": "session tokens come without a voucher",
    "token-malformed": "session tokens are not v3.public tokens (their version reads v4)",
    "token-without-nonce": "session tokens lack the required claim nonce",
    "token-without-serial": "session tokens lack the claim serialNumber",
    "poll-never": "the login poll never completes",
    "unknown-device": "authorization answers 401: the device is unknown to the account",
    "reply-html": "account calls answer 502 with a proxy's HTML error page",
    "reply-500": "account calls answer 500",
    "reply-not-json": "account calls answer 200 with a body that is not JSON",
    "reply-empty-object": "account calls answer 200 with an empty JSON object",
    "reply-close": "account calls are cut off without an answer",
}

ONE_SHOT = {"drop-data", "rotate-key"}
LIVE = {"down", "silent"}


class UnknownFault(ValueError):
    pass


class Faults:
    def __init__(self, names=()):
        self._active = set()
        self._listeners = []
        self.replace(names)

    def on_change(self, listener):
        """Calls `listener(names)` with the new set of switches whenever they are replaced."""
        self._listeners.append(listener)

    def replace(self, names):
        names = set(names)
        unknown = sorted(names - FAULTS.keys())
        if unknown:
            raise UnknownFault(f"unknown fault switch: {', '.join(unknown)}")
        self._active = names
        for listener in self._listeners:
            listener(frozenset(names))

    def snapshot(self) -> frozenset:
        """The switches that apply to one new connection (one-shot switches excluded)."""
        return frozenset(self._active - ONE_SHOT)

    def take(self, name) -> bool:
        """True once for a set one-shot switch, which is then cleared."""
        if name in self._active:
            self._active.discard(name)
            return True
        return False

    def on(self, name) -> bool:
        """Whether a switch is set (one-shot switches stay set; see `take`)."""
        return name in self._active

    def names(self) -> list:
        return sorted(self._active)
