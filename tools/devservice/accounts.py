"""Accounts, one-time codes, login attempts and bound devices, in SQLite.

The database and the service's keys live in the state directory, so a service started again
with the same --state-dir keeps its accounts, its devices and its keys. One-time codes are
"mailed" to the dev mailbox: a file per address under mailbox/ (and GET /_dev/mailbox); no
mail ever leaves the machine.
"""
import json
import secrets
import sqlite3
import time
from pathlib import Path
from urllib.parse import quote

from . import account_crypto

CODE_TTL = 10 * 60        # seconds a one-time code stays valid
LOGIN_TTL = 15 * 60       # seconds a login attempt may take from first page to bound device
TOKEN_TTL = 24 * 3600     # seconds a session token stays valid

SCHEMA = """
CREATE TABLE IF NOT EXISTS accounts (
    serialNumber TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, name TEXT NOT NULL,
    created REAL NOT NULL);
CREATE TABLE IF NOT EXISTS codes (
    email TEXT NOT NULL, code TEXT NOT NULL, expires REAL NOT NULL, used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS logins (
    queryToken TEXT PRIMARY KEY, email TEXT NOT NULL, session TEXT, deviceId TEXT,
    created REAL NOT NULL, verified INTEGER NOT NULL, consumed INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (
    serialNumber TEXT NOT NULL, deviceId TEXT NOT NULL, publicKey TEXT NOT NULL,
    bound REAL NOT NULL, PRIMARY KEY (serialNumber, deviceId));
"""


class KeyFile:
    """A P-384 key kept as PEM in the state directory (made on first use)."""

    def __init__(self, path: Path):
        self.path = path
        if path.exists():
            self.key = account_crypto.load_private_pem(path.read_bytes())
        else:
            self.replace()

    def replace(self):
        self.key = account_crypto.new_key()
        self.path.write_bytes(account_crypto.private_pem(self.key))
        self.path.chmod(0o600)

    @property
    def public_b64(self) -> str:
        return account_crypto.public_b64(self.key)


class Mailbox:
    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)

    def _file(self, email) -> Path:
        return self.directory / (quote(email, safe="@._+-") + ".jsonl")

    def send(self, email, subject, code):
        message = {"to": email, "subject": subject, "code": code, "sent": time.time(),
                   "text": f"Your Parcelwing login code is {code}. It expires in "
                           f"{CODE_TTL // 60} minutes."}
        with self._file(email).open("a", encoding="utf-8") as out:
            out.write(json.dumps(message) + "\n")

    def messages(self, email=None) -> list:
        files = [self._file(email)] if email else sorted(self.directory.glob("*.jsonl"))
        found = []
        for path in files:
            if path.exists():
                found += [json.loads(line) for line in path.read_text("utf-8").splitlines()
                          if line.strip()]
        return sorted(found, key=lambda m: m["sent"])


class AccountStore:
    def __init__(self, state_dir: Path):
        self.db = sqlite3.connect(state_dir / "accounts.sqlite3", isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self.db.executescript(SCHEMA)
        self.mailbox = Mailbox(state_dir / "mailbox")

    # --- accounts -------------------------------------------------------------------------

    def account_by_email(self, email):
        return self.db.execute("SELECT * FROM accounts WHERE email = ?", (email,)).fetchone()

    def account_by_serial(self, serial):
        return self.db.execute("SELECT * FROM accounts WHERE serialNumber = ?",
                               (serial,)).fetchone()

    def ensure_account(self, email):
        """The account of an address, made on its first login (registering is logging in)."""
        account = self.account_by_email(email)
        if account is None:
            name = email.split("@", 1)[0]
            self.db.execute("INSERT INTO accounts VALUES (?, ?, ?, ?)",
                            (secrets.token_hex(16), email, name, time.time()))
            account = self.account_by_email(email)
        return account

    # --- one-time codes -------------------------------------------------------------------

    def send_code(self, email):
        code = f"{secrets.randbelow(10 ** 6):06d}"
        self.db.execute("INSERT INTO codes VALUES (?, ?, ?, 0)",
                        (email, code, time.time() + CODE_TTL))
        self.mailbox.send(email, "Your Parcelwing login code", code)

    def use_code(self, email, code) -> bool:
        """True once for a code mailed to the address that has not expired; the code is then
        spent, and so are the address's other codes."""
        row = self.db.execute(
            "SELECT rowid FROM codes WHERE email = ? AND code = ? AND used = 0 AND expires > ?",
            (email, code, time.time())).fetchone()
        if row is None:
            return False
        self.db.execute("UPDATE codes SET used = 1 WHERE email = ?", (email,))
        return True

    # --- login attempts -------------------------------------------------------------------

    def start_login(self, email, session=None, device_id=None) -> str:
        token = secrets.token_urlsafe(24)
        self.db.execute("INSERT INTO logins VALUES (?, ?, ?, ?, ?, 0, 0)",
                        (token, email, session, device_id, time.time()))
        return token

    def _fresh(self):
        return time.time() - LOGIN_TTL

    def take_login_for_session(self, session, device_id):
        """The login a browser started for this session, handed out once: a second poller
        with the same session learns nothing."""
        row = self.db.execute(
            "SELECT * FROM logins WHERE session = ? AND deviceId = ? AND created > ? "
            "AND consumed = 0 ORDER BY created DESC", (session, device_id, self._fresh())
        ).fetchone()
        if row is not None:
            self.db.execute("UPDATE logins SET session = NULL WHERE queryToken = ?",
                            (row["queryToken"],))
        return row

    def verify_logins(self, email):
        self.db.execute("UPDATE logins SET verified = 1 WHERE email = ? AND consumed = 0 "
                        "AND created > ?", (email, self._fresh()))

    def take_verified_login(self, token, email):
        """The verified attempt of a query token, spent by this call (one token per login)."""
        row = self.db.execute(
            "SELECT * FROM logins WHERE queryToken = ? AND email = ? AND verified = 1 "
            "AND consumed = 0 AND created > ?", (token, email, self._fresh())).fetchone()
        if row is not None:
            self.db.execute("UPDATE logins SET consumed = 1 WHERE queryToken = ?", (token,))
        return row

    # --- devices --------------------------------------------------------------------------

    def bind_device(self, serial, device_id, public_key):
        self.db.execute("INSERT OR REPLACE INTO devices VALUES (?, ?, ?, ?)",
                        (serial, device_id, public_key, time.time()))

    def device(self, serial, device_id):
        return self.db.execute("SELECT * FROM devices WHERE serialNumber = ? AND deviceId = ?",
                               (serial, device_id)).fetchone()

    def forget_device(self, serial, device_id):
        self.db.execute("DELETE FROM devices WHERE serialNumber = ? AND deviceId = ?",
                        (serial, device_id))

    def close(self):
        self.db.close()
