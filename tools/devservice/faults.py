"""Fault switches: ways the tunnel server, the account side and the report collectors can
misbehave on purpose, to test their clients.

Switches are set on the command line (--fault NAME) or at run time through the developer
endpoint (PUT /_dev/faults). They apply to connections that arrive after they are set, except
the LIVE ones, which act on the tunnel server at once, open connections included. The COUNTED
ones take a count, "NAME=N" (plain "NAME" means 1).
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
    # The tunnel list.
    "tunnels-error": "GET /api/tunnels answers an error object {\"message\": ...}",
    "tunnels-empty": "GET /api/tunnels answers an empty list",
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
    "reply-html": "account and upload calls (under /user/ and /api/) answer 502 with a "
    "proxy's HTML error page",
    "reply-500": "account and upload calls answer 500",
    "reply-not-json": "account and upload calls answer 200 with a body that is not JSON",
    "reply-empty-object": "account and upload calls answer 200 with an empty JSON object",
    "reply-close": "account and upload calls are cut off without an answer",
    # The upload side.
    "chunk-fail": "(chunk-fail=N) the first N attempts at chunk 1 of each upload answer 500",
    "chunk-bad-checksum": "(chunk-bad-checksum=N) the first N replies for chunk 1 of each "
    "upload carry a wrong checksum",
    "commit-500": "(commit-500=N) the first N commit calls of each upload answer 500",
    "ready-never": "the readiness check answers pending for ever",
    "ready-fail": "the readiness check answers fail",
    "announce-quota": "upload announcements are refused: storage quota exceeded",
    "announce-not-logged-in": "upload announcements answer 401: not logged in",
    "push-refused": "push announcements are refused (pull ones are accepted)",
    "pull-notice": "after fetching a pull upload the service posts an empty shutdown notice",
    "pull-notice-error": "after fetching a pull upload the service posts a shutdown notice with "
    "an error message, and the upload fails",
    # The collectors of reports.
    "usage-500": "tunnel usage posts answer 500",
    "usage-hang": "tunnel usage posts get no answer until the switch is cleared",
    "analytics-500": "analytics events (POST /api/send) answer 500",
    "analytics-hang": "analytics events get no answer until the switch is cleared",
    "crash-500": "crash reports answer 500",
    "crash-hang": "crash reports get no answer until the switch is cleared",
}

ONE_SHOT = {"drop-data", "rotate-key"}
LIVE = {"down", "silent"}
COUNTED = {"chunk-fail", "chunk-bad-checksum", "commit-500"}


class UnknownFault(ValueError):
    pass


class Faults:
    def __init__(self, names=()):
        self._active = set()
        self._counts = {}
        self._listeners = []
        self.replace(names)

    def on_change(self, listener):
        """Calls `listener(names)` with the new set of switches whenever they are replaced."""
        self._listeners.append(listener)

    def replace(self, names):
        counts = dict(parse(name) for name in names)
        names = set(counts)
        self._active = names
        self._counts = counts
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

    def count(self, name) -> int:
        """The count of a set COUNTED switch; 0 when it is not set."""
        return self._counts.get(name, 0) if name in self._active else 0

    def names(self) -> list:
        return sorted(f"{name}={self._counts[name]}" if name in COUNTED else name
                      for name in self._active)


def parse(text):
    """("name", count) of a switch as written: "name", or "name=N" for a COUNTED one."""
    name, sep, count = text.partition("=")
    if name not in FAULTS:
        raise UnknownFault(f"unknown fault switch: {name}")
    if not sep:
        return name, 1
    if name not in COUNTED:
        raise UnknownFault(f"fault switch {name} takes no count")
    if not count.isdigit() or int(count) < 1:
        raise UnknownFault(f"fault switch {name} needs a count of at least 1: {text}")
    return name, int(count)
