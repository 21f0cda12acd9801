"""What the direct-transfer tests share: the private network, the development service, one
headless Chromium per flag set, and `pwg share` started on the service.

Neither Chromium nor the program gathers ICE candidates on loopback, so these tests run in a
private network namespace of their own (tests/support/netns-run, which ctest uses for every
test_webrtc_* module), given a default route over its veth pair (netns.py says why): both ends
then find the namespace's veth addresses, and nothing leaves the machine. STUN is switched off
(PWG_STUN_SERVERS empty), so no public host is ever asked.

A module imports the fixtures it uses by name.
"""

import random
import re
import time

import pytest

from conftest import clean_env
from devservice_fixture import start_devservice
from page_support import netns
from page_support.browser import Browser, available
from page_support.pwg_share import PwgShare

CHUNK = 256 * 1024
LINK = re.compile(r"^https://\d+\.tunnel\.pwg\.test/[A-Za-z0-9]{8}$")
FINISH = re.compile(
    r"^Finish transfer (.+) for \[#([0-9a-f]{5})\], please wait for the recipient to finish "
    r"downloading before you close the application\.\.$")
NO_STUN = {"PWG_STUN_SERVERS": ""}


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not netns.inside():
        pytest.fail("run this module inside tests/support/netns-run (ctest does)", pytrace=False)
    if not available():
        pytest.fail("chromium and chromedriver are required", pytrace=False)


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    started = start_devservice(tmp_path_factory.mktemp("devservice") / "devservice.log")
    yield started
    started.stop()


def open_browser(service, extra=()):
    """A Chromium for which every tunnel host leads to the service's front."""
    return Browser([
        f"--host-resolver-rules=MAP *.{service.host} 127.0.0.1:{service.front_port}",
        "--ignore-certificate-errors",
        *extra,
    ])


@pytest.fixture(scope="module")
def browsers(service):
    """One Chromium per flag set, kept for the module."""
    opened = {}

    def get(extra=()):
        if extra not in opened:
            opened[extra] = open_browser(service, extra)
        return opened[extra]

    yield get
    for browser in opened.values():
        browser.close()


@pytest.fixture
def start_share(pwg_binary, work_dir, service, tmp_path):
    """Starts `pwg share` on the dev service; its log (level INFO) goes to pwg.log."""
    shares = []
    log_path = tmp_path / "pwg.log"

    def start(*args):
        env = clean_env(work_dir.parent / "home", {
            **service.env, **NO_STUN,
            "PWG_LOG_FILE": str(log_path), "PWG_LOG_LEVEL": "INFO"})
        share = PwgShare(pwg_binary, work_dir, env, *args)
        share.log = lambda: log_path.read_text(errors="replace") if log_path.exists() else ""
        shares.append(share)
        return share

    yield start
    for share in shares:
        share.kill()


def make_file(directory, name, size):
    path = directory / name
    path.write_bytes(random.Random(size).randbytes(size))
    return path


def open_and_download(browser, link, into):
    """Opens the link and clicks Download. The link is printed a moment before the server
    listens, so a page that did not come is asked for again, as a recipient would."""
    into.mkdir(exist_ok=True)
    browser.download_into(into)
    deadline = time.monotonic() + 30
    while True:
        browser.driver.get(link)
        buttons = browser.driver.find_elements("id", "download-button")
        if buttons:
            buttons[0].click()
            return
        assert time.monotonic() < deadline, f"the page never came from {link}"
        time.sleep(0.2)


def wait_for_direct_transfer(browser, within=60):
    """Waits until the page shows a direct transfer that has moved past 0 %."""
    deadline = time.monotonic() + within
    while not (browser.text("progress-route") or "").startswith("Direct transfer") \
            or browser.text("progress-percent") in ("", "0%", None):
        assert time.monotonic() < deadline, "the direct transfer never started"
        time.sleep(0.05)
