"""`--lan`: a share on the local network with no service and no tunnel, run in
the private network namespace of tests/support/netns-run (ctest runs this
module there). The share listens on the default route's interface (pwg0,
10.231.0.1); the clients come from the other end of the veth pair (10.231.0.2)."""
import json
import os
import pty
import re
import select
import socket
import time
import subprocess

import pytest

from conftest import clean_env
from page_support import netns
from page_support.browser import Browser, available, sha256, wait_for_file
from page_support.pwg_share import PwgShare
from page_support.webrtc_share import make_file, open_and_download

SHARE_ADDRESS = "10.231.0.1"
CLIENT_ADDRESS = "10.231.0.2"
LINK = re.compile(r"^http://10\.231\.0\.[12]:(\d+)/[A-Za-z0-9]{8}$")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not netns.inside():
        pytest.fail("run this module inside tests/support/netns-run (ctest does)", pytrace=False)


@pytest.fixture
def start_share(pwg_binary, work_dir):
    shares = []

    def start(*args):
        # No service at all: nothing points pwg at one.
        env = clean_env(work_dir.parent / "home")
        share = PwgShare(pwg_binary, work_dir, env, *args)
        shares.append(share)
        return share

    yield start
    for share in shares:
        share.kill()


def refused(address, port):
    with socket.socket() as probe:
        probe.settimeout(5)
        return probe.connect_ex((address, port)) != 0


def test_curl_from_the_other_end_receives_the_file_and_nothing_else_listens(
        start_share, work_dir, tmp_path):
    shared = make_file(work_dir, "lan.bin", 2 * 1024 * 1024 + 3)
    share = start_share("--lan", shared.name, "--max-downloads", "1", "--events", "events.ndjson")
    link = share.wait_for_line(LINK.match)
    port = int(LINK.match(link).group(1))
    assert link.startswith(f"http://{SHARE_ADDRESS}:")
    assert share.lines[0] == f"Sharing on the local network only (no tunnel): {SHARE_ADDRESS} on pwg0"
    share.wait_for_line(lambda line: line.startswith("Press Ctrl+C"))

    for address in ("127.0.0.1", CLIENT_ADDRESS):
        assert refused(address, port), f"something listens on {address}:{port}"
    got = subprocess.run(["curl", "-sS", "--fail", "--interface", CLIENT_ADDRESS,
                          "-o", str(tmp_path / "got.bin"), link], capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert sha256(tmp_path / "got.bin") == sha256(shared)
    assert share.finish() == 0

    events = [json.loads(line) for line in (work_dir / "events.ndjson").read_text().splitlines()]
    tunnel = events[0]
    assert (tunnel["event"], tunnel["type"], tunnel["server"], tunnel["interface"]) == (
        "tunnel", "lan", f"{SHARE_ADDRESS}:{port}", "pwg0")
    assert {"event": "link", "link": link}.items() <= events[1].items()


@pytest.fixture
def browser():
    if not available():
        pytest.fail("chromium and chromedriver are required", pytrace=False)
    opened = Browser()
    yield opened
    opened.close()


def wait_for_text(browser, element_id, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not predicate(browser.text(element_id) or ""):
        assert time.monotonic() < deadline, browser.text(element_id)
        time.sleep(0.1)
    return browser.text(element_id)


@pytest.mark.parametrize("query,route", [
    ("", "via link"),          # on the local network the link is the direct path already
    ("?webrtc=on", "direct"),  # unless the recipient asks for WebRTC
])
def test_chromium_from_the_other_end_receives_the_file_and_verifies_it(
        start_share, work_dir, tmp_path, browser, query, route):
    shared = make_file(work_dir, "lan-direct.bin", 3 * 256 * 1024 + 9)
    share = start_share("--lan", shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    open_and_download(browser, link + query, tmp_path / "downloads")
    saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 60)
    assert sha256(saved) == sha256(shared)
    assert share.finish() == 0
    assert any(re.match(rf"#\d+ {route}: ", line) for line in share.lines), share.lines
    assert wait_for_text(browser, "done-verify", lambda t: t.startswith("SHA-256 ")) == (
        "SHA-256 verified: the file is exactly the sender's.")


def test_a_file_changed_after_its_digest_is_never_served_and_ends_the_share(
        start_share, work_dir, tmp_path, browser):
    shared = make_file(work_dir, "changed.bin", 2 * 256 * 1024)
    share = start_share("--lan", shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    share.wait_for_line(lambda line: line.startswith("SHA-256: "))
    shared.write_bytes(bytes(2 * 256 * 1024))
    open_and_download(browser, link, tmp_path / "downloads")
    # The page shows that nothing came ("ended" for the 410, or "did not finish" once the
    # ended share no longer answers), never a file.
    browser.wait_for_view(("view-ended", "view-error"), 30)
    assert share.finish() == 1
    said = [line for line in share.lines if "changed.bin was modified while it was shared" in line]
    assert len(said) == 1, share.lines
    assert str(work_dir) not in said[0]
    assert not (tmp_path / "downloads" / shared.name).exists()


def test_a_port_another_share_listens_on_is_refused(start_share, run_pwg, work_dir):
    first = start_share("--lan", "report.txt", "--port", "47311")
    first.wait_for_line(lambda line: line.startswith("Press Ctrl+C"))
    second = run_pwg("--cli", "share", "--lan", "report.txt", "--port", "47311")
    assert (second.returncode, second.stderr) == (
        1, "Port 47311 is already in use or not available\n")
    assert first.running()


def run_shell(command, cwd, password=None):
    """Runs a copied command in bash; with `password` on a terminal of its own, typed once the
    prompt shows, as a person would (a prompt flushes what was typed before it)."""
    if password is None:
        return subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True, text=True,
                              timeout=60, stdin=subprocess.DEVNULL)
    main, terminal = pty.openpty()
    process = subprocess.Popen(["bash", "-c", command], cwd=cwd, stdin=terminal,
                               stdout=terminal, stderr=terminal, start_new_session=True)
    os.close(terminal)
    shown = b""
    typed = False
    deadline = time.monotonic() + 60
    try:
        while process.poll() is None:
            assert time.monotonic() < deadline, shown
            ready, _, _ = select.select([main], [], [], 0.2)
            if ready:
                try:
                    shown += os.read(main, 4096)
                except OSError:
                    break
            if not typed and b"assword" in shown:
                time.sleep(0.2)
                os.write(main, password.encode() + b"\n")
                typed = True
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
        os.close(main)
    return subprocess.CompletedProcess(command, process.returncode, shown.decode(errors="replace"),
                                       "")


def test_the_fast_lane_commands_download_the_file_and_the_facts_show(
        start_share, work_dir, tmp_path, browser):
    shared = make_file(work_dir, "it's here.bin", 5 * 1024 * 1024 + 7)
    share = start_share("--lan", shared.name, "--max-downloads", "5", "--timeout", "600")
    link = share.wait_for_line(LINK.match)
    digest = share.wait_for_line(lambda line: line.startswith("SHA-256: ")).split()[-1]
    browser.driver.get(link)
    facts = wait_for_text(browser, "share-facts", lambda t: "downloads left" in t, 20)
    # The time in the browser's own notation (en-US here: "02:08 PM").
    assert re.fullmatch(r"Available until \d\d:\d\d( [AP]M)? · 5 downloads left", facts), facts
    assert wait_for_text(browser, "checksum", lambda t: len(t) == 64) == digest

    for tool in ("curl", "wget", "aria2c"):
        command = browser.text(f"command-{tool}")
        into = tmp_path / tool
        into.mkdir()
        done = run_shell(command, into)
        assert done.returncode == 0, (command, done.stderr)
        assert [p.name for p in into.iterdir()] == [shared.name], command
        assert sha256(into / shared.name) == digest, command
    # Three downloads counted; the page learns it on its own.
    assert wait_for_text(browser, "share-facts", lambda t: "2 downloads left" in t, 30)


def test_with_a_password_the_commands_ask_for_it_and_never_carry_it(
        start_share, work_dir, tmp_path, browser):
    shared = make_file(work_dir, "secret.bin", 1024 * 1024)
    share = start_share("--lan", shared.name, "--auth-password", "hunter2-x")
    link = share.wait_for_line(LINK.match)
    host = link.split("//")[1]
    browser.driver.get(f"http://pwg:hunter2-x@{host}")
    commands = {tool: wait_for_text(browser, f"command-{tool}", lambda t: "pwg" in t, 20)
                for tool in ("curl", "wget", "aria2c")}
    assert not any("hunter2" in command for command in commands.values())
    assert " -u 'pwg' " in commands["curl"]
    assert "--user='pwg' --ask-password" in commands["wget"]
    for tool, command in commands.items():
        into = tmp_path / tool
        into.mkdir()
        done = run_shell(command, into, password="hunter2-x")
        assert done.returncode == 0, (command, done.stdout, done.stderr)
        assert sha256(into / shared.name) == sha256(shared), command


def test_an_address_given_is_the_one_listened_on(start_share, work_dir):
    share = start_share("--lan", CLIENT_ADDRESS, "report.txt")
    link = share.wait_for_line(LINK.match)
    assert link.startswith(f"http://{CLIENT_ADDRESS}:")
    assert share.lines[0].endswith(f"{CLIENT_ADDRESS} on pwg1")
    port = int(LINK.match(link).group(1))
    share.wait_for_line(lambda line: line.startswith("Press Ctrl+C"))
    assert refused(SHARE_ADDRESS, port) and refused("127.0.0.1", port)


@pytest.mark.parametrize("words, message", [
    (["--lan", "127.0.0.1"],
     "--lan 127.0.0.1 is a loopback address, which other machines cannot reach."),
    (["--lan", "192.0.2.77"],
     "--lan 192.0.2.77 is not an address of this machine; run without an address to use the "
     "default one."),
    (["--lan", "10.231.0.256"], "--lan 10.231.0.256 is not an IP address."),
])
def test_an_address_that_cannot_serve_is_one_line(run_pwg, words, message):
    result = run_pwg("--cli", "share", "report.txt", *words)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")


def test_a_machine_with_loopback_only_is_refused(run_pwg):
    result = run_pwg("--cli", "share", "--lan", "report.txt", wrapper=["unshare", "--net", "--"])
    assert result.returncode == 1
    assert result.stderr == (
        "This machine has no network address other than loopback, so nothing on the local "
        "network can reach a share. Connect to a network, or share without --lan.\n")


def test_events_of_a_range_cut_short_and_a_timeout(start_share, work_dir):
    """A ranged download the recipient leaves early is interrupted with the bytes it got; the
    time-out ends the share with its own reason."""
    size = 48 * 1024 * 1024
    (work_dir / "big.bin").write_bytes(b"x" * size)
    share = start_share("--lan", "big.bin", "--timeout", "6", "--events", "events.ndjson")
    link = share.wait_for_line(LINK.match)
    got = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-r", "1000-", "--limit-rate", "200K",
                          "--max-time", "2", "--interface", CLIENT_ADDRESS, link],
                         capture_output=True, timeout=60)
    assert got.returncode != 0
    assert share.finish() == 0
    events = [json.loads(line) for line in (work_dir / "events.ndjson").read_text().splitlines()]
    started = [e for e in events if e["event"] == "download_started"]
    assert started[0]["range"] == {"start": 1000, "end": size - 1}
    cut = [e for e in events if e["event"] == "download_interrupted"]
    assert cut and cut[0]["id"] == started[0]["id"] and 0 < cut[0]["bytes"] < size - 1000
    assert cut[0]["position"] == 1000 + cut[0]["bytes"]
    assert events[-1]["event"] == "share_ended"
    assert {"reason": "timeout", "downloads": 0, "interrupted": 1}.items() <= events[-1].items()


def test_share_info_tells_the_digest_downloads_left_and_end(start_share, work_dir):
    shared = make_file(work_dir, "info.bin", 300 * 1024 + 1)
    before = time.time()
    share = start_share("--lan", shared.name, "--max-downloads", "2", "--timeout", "120")
    link = share.wait_for_line(LINK.match)
    share.wait_for_line(lambda line: line.startswith("SHA-256: "))

    def info():
        got = subprocess.run(["curl", "-sS", "--fail", "--interface", CLIENT_ADDRESS,
                              link + "/info"], capture_output=True, timeout=30)
        assert got.returncode == 0, got.stderr
        return json.loads(got.stdout)

    first = info()
    assert first["sha256"] == sha256(shared)
    assert first["downloadsLeft"] == 2 and first["ending"] is False
    assert before + 115 <= first["endsAt"] / 1000 <= time.time() + 121
    subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", link], check=True, timeout=30)
    assert info()["downloadsLeft"] == 1
