"""Accounts end to end: the real pwg against the development service's account side.

A person's terminal is a pseudo-terminal here; the one-time code is read from the service's
dev mailbox, the way a person reads their mail. Web mode runs with BROWSER set to a script that
walks headless Chromium through the service's pages.
"""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401

HERE = Path(__file__).resolve().parent
BUILD_DIR = Path(os.environ.get("PWG_BUILD_DIR", HERE.parents[1] / "build" / "dev"))
ACCOUNT_TOOL = BUILD_DIR / "tests" / "pwg-account-tool"
ADDONS_DIR = BUILD_DIR / "lib" / "parcelwing" / "addons"
WAIT = 20


# --- helpers --------------------------------------------------------------------------------


class Account:
    """One machine's user of pwg: its storage, its log and the service it talks to."""

    def __init__(self, service, root: Path, pwg_binary):
        self.service = service
        self.root = root
        self.pwg = str(pwg_binary)
        self.home = root / "home"
        self.storage = root / "storage"
        self.log = root / "pwg.log"
        self.home.mkdir(parents=True, exist_ok=True)
        self.storage.mkdir(exist_ok=True)

    def env(self, **extra):
        return clean_env(self.home, {**self.service.env, "PWG_STORAGE_LOCATION": str(self.storage),
                                     "PWG_LOG_FILE": str(self.log), "PWG_LOG_LEVEL": "DEBUG",
                                     **extra})

    @property
    def credential(self) -> Path:
        return self.storage / ".credential"

    def run(self, *args, stdin=subprocess.DEVNULL, timeout=WAIT, **extra):
        return subprocess.run([self.pwg, *args], env=self.env(**extra), cwd=self.root,
                              stdin=stdin, capture_output=True, text=True, timeout=timeout)

    def start(self, *args, **extra):
        return subprocess.Popen([self.pwg, *args], env=self.env(**extra), cwd=self.root,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def terminal(self, *args, **extra):
        return Terminal([self.pwg, *args], self.env(**extra), self.root)

    def status(self):
        result = self.run("status")
        return result.returncode, result.stdout.splitlines()

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""


class Terminal:
    """pwg on a pseudo-terminal, read and typed at like a person would."""

    def __init__(self, argv, env, cwd):
        self.master, slave = pty.openpty()
        self.process = subprocess.Popen(argv, env=env, cwd=cwd, stdin=slave, stdout=slave,
                                        stderr=slave, close_fds=True)
        os.close(slave)
        self.seen = ""

    def expect(self, text, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"waited for {text!r}; the terminal shows:\n{self.seen}")
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.master, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"pwg ended before {text!r}:\n{self.seen}")
                self.seen += chunk.decode(errors="replace").replace("\r\n", "\n")
        return self.seen

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def interrupt(self):
        self.process.send_signal(signal.SIGINT)

    def finish(self, timeout=WAIT):
        status = self.process.wait(timeout)
        while True:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.seen += chunk.decode(errors="replace").replace("\r\n", "\n")
        os.close(self.master)
        return status


def dev_get(service, path):
    with urllib.request.urlopen(service.api_url + path, timeout=10) as reply:
        return json.loads(reply.read())


def mailbox(service, email):
    from urllib.parse import quote
    return dev_get(service, "/_dev/mailbox?email=" + quote(email))["messages"]


def next_code(service, email, seen=0, timeout=WAIT):
    """The code of the first mail to `email` after the `seen` ones already read."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        messages = mailbox(service, email)
        if len(messages) > seen:
            return messages[seen]["code"]
        time.sleep(0.1)
    raise AssertionError(f"no mail for {email}")


def calls(service):
    return dev_get(service, "/_dev/calls")["calls"]


def login_cli(account, email, command="login"):
    """Logs in with --email and the code typed on standard input; answers the result."""
    seen = len(mailbox(account.service, email))
    process = account.start(command, "--email", email, "--mode", "cli")
    try:
        code = next_code(account.service, email, seen)
    except AssertionError:
        process.kill()
        out, err = process.communicate()
        raise AssertionError(f"no code was mailed; pwg said:\n{out}{err}")
    out, err = process.communicate(code + "\n", timeout=WAIT)
    return process.returncode, out, err


@pytest.fixture
def account(devservice, tmp_path, pwg_binary):
    return Account(devservice, tmp_path / "machine", pwg_binary)


# --- the command line ------------------------------------------------------------------------


def test_cli_login_through_a_terminal_then_status_logout_and_login_again(account):
    assert account.status() == (0, ["Authentication Status:", "   User: Not logged in",
                                    "   Email: Not set"])

    email = "alice+files@example.test"
    term = account.terminal("login", "--mode", "cli")
    term.expect("Email: ")
    term.type(email)
    term.expect("Enter OTP code: ")
    code = next_code(account.service, email)
    wrong = "000000" if code != "000000" else "111111"
    term.type(wrong)
    term.expect("   Please try again...\nEnter OTP code: ")
    term.type("")
    term.expect("[ERROR] OTP code cannot be empty. Please try again.\nEnter OTP code: ")
    term.type(code)
    assert term.finish() == 0, term.seen
    lines = term.seen.splitlines()
    assert "[ERROR] Invalid or expired code" in lines
    assert lines[-2:] == ["[OK] OTP verification successful", "Login successful."]
    assert "Please input your email:" in lines
    assert "[CLI-AUTH] Please check your email for OTP code" in lines

    # Saved for the owner alone; the device is bound on the service.
    assert account.credential.stat().st_mode & 0o777 == 0o600
    assert json.loads(account.credential.read_text())["email"] == email
    assert account.status() == (0, ["Authentication Status:", "   User: alice+files",
                                    f"   Email: {email}"])

    result = account.run("logout")
    assert (result.returncode, result.stdout.splitlines()) == (
        0, ["Logging out and clearing credentials", "Logout successful."])
    assert not account.credential.exists()
    assert account.status()[1][1] == "   User: Not logged in"
    # Logging out twice is fine.
    assert account.run("logout").returncode == 0

    # Another account on the same machine, through the alias: nothing of the first remains.
    status, out, err = login_cli(account, "bob@example.test", command="register")
    assert status == 0, out + err
    assert account.status()[1][1:] == ["   User: bob", "   Email: bob@example.test"]

    # Secrets never reach the log: no token, no code.
    log = account.log_text()
    assert "v3.public." not in log and code not in log


def test_account_commands_in_the_help(account):
    result = account.run("login", "--help")
    assert result.returncode == 0
    text = " ".join(result.stdout.split())
    assert "Login mode: 'web' for browser-based auth, 'cli' for command-line auth " \
           "(default: cli)" in text
    assert "Email address for login (optional - will prompt if not provided)" in text
    listing = " ".join(account.run("--cli", "--help").stdout.split())
    order = [listing.find(name) for name in (
        "Login to Parcelwing account", "Register/Login to Parcelwing account (alias for login)",
        "Logout and clear credentials", "Show authentication status")]
    assert -1 not in order and order == sorted(order)


@pytest.mark.skipif(not shutil.which("unshare") or not Path("/etc/machine-id").is_file()
                    or os.geteuid() != 0, reason="needs root, unshare and /etc/machine-id")
def test_credential_file_from_another_machine_counts_as_no_login(account, tmp_path):
    assert login_cli(account, "carol@example.test")[0] == 0
    other = tmp_path / "other-machine-id"
    other.write_text("0123456789abcdef0123456789abcdef\n")
    script = f"mount --bind {other} /etc/machine-id && exec {account.pwg} status"
    result = subprocess.run(["unshare", "--mount", "sh", "-c", script], env=account.env(),
                            cwd=account.root, capture_output=True, text=True, timeout=WAIT)
    assert (result.returncode, result.stdout.splitlines()[1]) == (0, "   User: Not logged in")
    assert "[CREDENTIAL] Credential decryption failed - treating as first-time user" \
        in account.log_text()


# --- web mode ---------------------------------------------------------------------------------

BROWSER_SCRIPT = '''#!/usr/bin/python3
"""Stands in for a person at the browser: walks the login pages with headless Chromium."""
import json, sys, time, urllib.request
from urllib.parse import quote, urlsplit
sys.path.insert(0, {support!r})
from page_support.browser import Browser
from selenium.webdriver.common.by import By

url = sys.argv[1]
origin = "{{0.scheme}}://{{0.netloc}}".format(urlsplit(url))
email = {email!r}
with open({record!r}, "a") as out:
    out.write(url + "\\n")
browser = Browser()
try:
    driver = browser.driver
    driver.get(url)
    driver.find_element(By.ID, "email").send_keys(email)
    driver.find_element(By.ID, "submit").click()
    code = None
    for _ in range(100):
        with urllib.request.urlopen(origin + "/_dev/mailbox?email=" + quote(email)) as reply:
            messages = json.loads(reply.read())["messages"]
        if messages:
            code = messages[-1]["code"]
            break
        time.sleep(0.1)
    driver.find_element(By.ID, "otp").send_keys(code)
    driver.find_element(By.ID, "submit").click()
    done = driver.find_element(By.ID, "done").text
    with open({record!r}, "a") as out:
        out.write(done + "\\n")
finally:
    browser.close()
'''


def browser_available():
    sys.path.insert(0, str(HERE))
    try:
        from page_support.browser import available
        return available()
    except ImportError:
        return False


@pytest.mark.skipif(not browser_available(), reason="needs chromium and chromedriver")
def test_web_login_walks_the_service_pages_in_chromium(account, tmp_path):
    record = tmp_path / "browser.log"
    script = tmp_path / "browser.py"
    script.write_text(BROWSER_SCRIPT.format(support=str(HERE), email="dave@example.test",
                                            record=str(record)))
    script.chmod(0o755)
    result = account.run("login", "--mode", "web", BROWSER=str(script), timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "Login successful."
    opened, done = record.read_text().splitlines()
    assert "/user/login?deviceId=" in opened and "&session=" in opened
    assert "now logged in" in done
    assert account.status()[1][1:] == ["   User: dave", "   Email: dave@example.test"]


def test_web_mode_without_a_browser_prints_the_page_to_visit(account):
    process = account.start("login", "--email", "erin+x@example.test", "--mode", "web",
                            BROWSER="/nonexistent/browser")
    try:
        code = next_code(account.service, "erin+x@example.test")
        # The person opens the printed page by hand and enters the code there.
        from urllib.parse import urlencode
        import http.cookiejar
        jar = http.cookiejar.CookieJar()
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        page_url = account.service.api_url + "/user/login/otp?email=erin%2Bx%40example.test"
        page = opener.open(page_url, timeout=10).read().decode()
        csrf = page.split('name="csrfmiddlewaretoken" value="')[1].split('"')[0]
        body = urlencode({"csrfmiddlewaretoken": csrf, "email": "erin+x@example.test",
                          "otp": code}).encode()
        opener.open(urllib.request.Request(page_url, body, {"Accept": "text/html"}), timeout=10)
        out, err = process.communicate(timeout=WAIT)
    finally:
        process.kill()
    assert process.returncode == 0, out + err
    assert f"Please manually visit: {page_url}" in out.splitlines()
    assert out.splitlines()[-1] == "Login successful."


@pytest.mark.parametrize("desktop", [True, False])
def test_web_mode_without_a_working_browser_says_where_to_go_and_that_it_waits(
        account, tmp_path, desktop):
    # On a desktop xdg-open starts but finds no browser (and complains); with
    # no display there is nothing to start. Either way the person reads the
    # address and that pwg waits, and none of the opener's complaints.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    opener = bin_dir / "xdg-open"
    opener.write_text("#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\n"
                      "echo \"$1\" >> " + str(tmp_path / "opened") + "\nexit 3\n")
    opener.chmod(0o755)
    display = {"DISPLAY": ":99"} if desktop else {}
    term = account.terminal("--cli", "login", "--mode", "web",
                            PATH=f"{bin_dir}:{os.environ['PATH']}", **display)
    seen = term.expect(BROWSER_WAIT)
    page = account.service.api_url + "/user/login?deviceId="
    visit = [line for line in seen.splitlines() if page in line]
    assert len(visit) == 1 and visit[0].split(page)[0] == (
        "Opening the login page in your browser. If it does not open, visit: " if desktop
        else "Please manually visit: ")
    assert "no method available" not in seen
    time.sleep(0.5)
    assert (tmp_path / "opened").exists() == desktop
    term.interrupt()
    assert term.finish() == 0, term.seen
    assert term.seen.splitlines()[-1] == INTERRUPTED


# --- authorization of a restored login --------------------------------------------------------


def account_tool(account, *args):
    if not ACCOUNT_TOOL.exists():
        pytest.fail(f"{ACCOUNT_TOOL} is missing: build the target pwg-account-tool")
    result = subprocess.run([str(ACCOUNT_TOOL), str(ADDONS_DIR), *args], env=account.env(),
                            cwd=account.root, capture_output=True, text=True, timeout=WAIT)
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_restored_login_authorizes_once_and_signs_its_calls(account):
    assert account_tool(account)["message"] == \
        "You need to use this feature after login. (Please run pwg login)"
    assert login_cli(account, "frank@example.test")[0] == 0
    before = calls(account.service)
    out = account_tool(account, "_dev/signed", "2")
    assert out["ok"], out
    assert [r["email"] for r in out["replies"]] == ["frank@example.test"] * 2
    after = calls(account.service)
    # One authorization for two handlers in the same process.
    assert after.get("POST /user/authentication", 0) - before.get("POST /user/authentication", 0) == 1


def test_key_rotation_during_authorization_fetches_the_key_once(account):
    assert login_cli(account, "grace@example.test")[0] == 0
    stored = json.loads(account.credential.read_text())["serverPublicKey"]
    account.service.set_faults("rotate-key")
    before = calls(account.service)
    out = account_tool(account)
    assert out["ok"], out
    after = calls(account.service)
    assert after.get("GET /api/server/key", 0) - before.get("GET /api/server/key", 0) == 1
    assert after["POST /user/authentication"] - before.get("POST /user/authentication", 0) == 2
    new_key = dev_get(account.service, "/api/server/key")["serverPublicKey"]
    assert new_key != stored
    assert json.loads(account.credential.read_text())["serverPublicKey"] == new_key
    # The next run starts from the stored new key: no 403, no key fetch.
    before = calls(account.service)
    assert account_tool(account)["ok"]
    assert calls(account.service).get("GET /api/server/key", 0) == before.get("GET /api/server/key", 0)


@pytest.mark.parametrize("fault, error, message, key_fetches", [
    ("authorize-403", "RuntimeError", "Authorize failed! Please try login again.", 1),
    ("unknown-device", "UnauthorizedError", "Unauthorized operation", 0),
    ("wrong-voucher", "RuntimeError", "Authorize failed! Please try login again.", 0),
    ("token-without-nonce", "RuntimeError", "Authorize failed! Please try login again.", 0),
])
def test_authorization_refusals(account, fault, error, message, key_fetches):
    assert login_cli(account, "heidi@example.test")[0] == 0
    account.service.set_faults(fault)
    before = calls(account.service).get("GET /api/server/key", 0)
    out = account_tool(account)
    assert (out["ok"], out["error"], out["message"]) == (False, error, message)
    assert calls(account.service).get("GET /api/server/key", 0) - before == key_fetches


# --- refusals at login ------------------------------------------------------------------------


@pytest.mark.parametrize("fault, printed, logged", [
    ("wrong-voucher", "Login failed!", "[VERIFY] [ERROR] Verification failed"),
    ("no-voucher", "Login failed!", "[VERIFY] [ERROR] Verification failed"),
    ("token-malformed", "The Parcelwing service sent a session token that cannot be used "
     "([ERROR] Invalid PASETO v3 public token format). Please try again later.",
     "Invalid PASETO v3 public token format"),
    ("token-without-nonce", "Login failed!", "[ERROR] Missing required claims: ['nonce']"),
    ("token-without-serial", "The Parcelwing service sent a session token that cannot be used "
     "([ERROR] No serialNumber found in token claims). Please try again later.",
     "No serialNumber found in token claims"),
])
def test_login_refuses_tokens_the_service_cannot_vouch_for(account, fault, printed, logged):
    account.service.set_faults(fault)
    status, out, err = login_cli(account, "ivan@example.test")
    assert (status, out.splitlines()[-1], err) == (1, printed, "")
    assert logged in account.log_text()
    assert not account.credential.exists()


@pytest.mark.parametrize("fault, email, line", [
    ("reply-html", "judy@example.test",
     "The Parcelwing service answered with an error (HTTP 502). Please try again later."),
    ("reply-500", "judy@example.test",
     "The Parcelwing service answered with an error (HTTP 500). Please try again later."),
    ("reply-not-json", "judy@example.test",
     "The Parcelwing service sent an answer that is not JSON. Please try again later."),
    ("reply-empty-object", "judy@example.test", "Login failed!"),
    ("reply-close", "judy@example.test",
     "Cannot talk to the Parcelwing service at {url}. Check your connection and try again."),
    (None, "judy at example",
     "The Parcelwing service refused the request (HTTP 400): Enter a valid e-mail address"),
])
def test_bad_service_answers_end_with_one_clear_line(account, fault, email, line):
    if fault:
        account.service.set_faults(fault)
    started = time.monotonic()
    result = account.run("login", "--email", email, "--mode", "cli")
    assert time.monotonic() - started < 15
    assert result.returncode == 1 and result.stderr == ""
    assert result.stdout.splitlines() == [line.format(url=account.service.api_url)]


def test_status_when_the_service_fails_after_login(account):
    assert login_cli(account, "ken@example.test")[0] == 0
    account.service.set_faults("reply-500")
    status, lines = account.status()
    assert status == 1
    assert lines[0] == ("Could not load your account details: The Parcelwing service answered "
                        "with an error (HTTP 500). Please try again later.")
    assert lines[-3:] == ["Authentication Status:", "   User: Not logged in", "   Email: Not set"]


# --- Ctrl+C ---------------------------------------------------------------------------------


INTERRUPTED = "Exiting on user request (Ctrl+C)..."


BROWSER_WAIT = "Waiting for you to finish logging in in the browser\u2026 (Ctrl+C to stop)"


@pytest.mark.parametrize("where, args", [
    # Wherever the login waits for the person, Ctrl+C is their choice to stop:
    # the interrupt line and status 0, never "Login failed!".
    ("email prompt", ["login", "--mode", "cli"]),
    ("code prompt", ["login", "--email", "leo@example.test", "--mode", "cli"]),
    ("browser", ["login", "--mode", "web"]),
    ("session", ["login", "--email", "leo@example.test", "--mode", "cli"]),
])
def test_ctrl_c_is_honoured_at_once(account, where, args):
    if where == "session":
        account.service.set_faults("poll-never")
    term = account.terminal(*args, BROWSER="/bin/true")
    if where == "email prompt":
        term.expect("Email: ")
    elif where == "browser":
        term.expect(BROWSER_WAIT)
    else:
        term.expect("Enter OTP code: ")
        if where == "session":
            term.type(next_code(account.service, "leo@example.test"))
            term.expect("[OK] OTP verification successful")
            time.sleep(1)
    term.interrupt()
    started = time.monotonic()
    assert term.finish() == 0, term.seen
    assert time.monotonic() - started < 2
    assert term.seen.splitlines()[-1] == INTERRUPTED
    assert "Login failed!" not in term.seen
    assert not account.credential.exists()
