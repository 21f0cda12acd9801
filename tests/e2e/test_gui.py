"""The window of pwg, under a private X server: the form read back from the live widgets,
the menus for each kind of account, a peer-to-peer share and an upload started from the
window against the development service, closing the window mid-share, and the start-up
without a display or without the window's modules."""
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from gui_window import Window, Xvfb, children_of, find_widget, have_tools
from test_accounts import Account, mailbox, next_code

pytestmark = pytest.mark.skipif(not have_tools(), reason="needs Xvfb, xdotool, ImageMagick, xclip")

LINK = re.compile(r"^https://(\d+)\.tunnel\.pwg\.test/([A-Za-z0-9]{8})$")
RETENTIONS = ["3 hours", "6 hours", "12 hours", "24 hours", "72 hours", "1 week", "2 weeks"]
P2P_CHOICE = "Directly share file (P2P, need to keep running for the others download)"
UPLOAD_CHOICE = "Upload file to Parcelwing server to share it"
BUILD_DIR = Path(os.environ.get("PWG_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "dev"))
ADDONS_DIR = BUILD_DIR / "lib" / "parcelwing" / "addons"
WAIT = 60


@pytest.fixture
def xvfb():
    server = Xvfb()
    yield server
    server.stop()


@pytest.fixture
def open_window(pwg_binary, xvfb, tmp_path):
    windows = []

    def start(cwd: Path, env: dict):
        window = Window(pwg_binary, cwd, env, xvfb, tmp_path / f"tree{len(windows)}.json")
        windows.append(window)
        return window

    yield start
    for window in windows:
        window.kill()


def browser_script(tmp_path: Path) -> tuple:
    """A BROWSER that writes down the address it was asked to open."""
    opened = tmp_path / "opened.txt"
    script = tmp_path / "browser.sh"
    script.write_text(f"#!/bin/sh\necho \"$1\" >> {opened}\n")
    script.chmod(0o755)
    return str(script), opened


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def menus(tree):
    return [(menu["title"], [(item["title"], item["help"]) for item in menu["items"]])
            for menu in tree["menus"]]


def login(account: Account, email: str, name=None):
    """Logs in by one-time code; `name` gives the account a name of its own first."""
    if name is not None:
        db = sqlite3.connect(Path(account.service.info["stateDir"]) / "accounts.sqlite3")
        db.execute("INSERT INTO accounts VALUES (?, ?, ?, ?)",
                   (os.urandom(16).hex(), email, name, time.time()))
        db.commit()
        db.close()
    seen = len(mailbox(account.service, email))
    process = account.start("--cli", "login", "--email", email, "--mode", "cli")
    code = next_code(account.service, email, seen)
    out, err = process.communicate(code + "\n", timeout=WAIT)
    assert process.returncode == 0, out + err


# --- the form -------------------------------------------------------------------------------


def test_form_shows_its_fields_and_refuses_to_start_without_a_file(open_window, work_dir,
                                                                   tmp_path):
    browser, opened = browser_script(tmp_path)
    window = open_window(work_dir, clean_env(work_dir.parent / "home", {"BROWSER": browser}))
    tree = window.shown()
    assert tree["title"] == "Parcelwing"
    assert tree["state"] == "idle"
    x, y, width, height = window.widget(tree, "window")["rect"]
    assert (width, height) == (610, 630)

    def widget(name):
        found = window.widget(tree, name)
        assert found is not None, name
        return found

    assert widget("label:file")["label"] == "File"
    assert widget("help:file")["label"] == "Choose a file you want to share"
    assert widget("value:file")["readOnly"] is True
    assert widget("value:file")["value"] == ""
    assert widget("browse:file")["enabled"]
    assert widget("group:Upload mode")["label"] == "Upload mode"
    assert widget("choice:--no-upload")["label"] == P2P_CHOICE
    assert widget("choice:--no-upload")["value"] is True
    assert widget("choice:-t")["label"] == UPLOAD_CHOICE
    assert widget("choice:-t")["value"] is False
    assert widget("help:-t")["label"] == "Share duration after upload"
    retention = widget("value:-t")
    assert (retention["readOnly"], retention["choices"], retention["value"],
            retention["selection"]) == (True, RETENTIONS, "3 hours", 0)
    # The choices sit inside the group's box, the drop-down under its choice.
    group = widget("group:Upload mode")
    assert find_widget(group, "value:-t") is not None
    assert widget("start")["enabled"] and not widget("stop")["enabled"]
    assert not widget("copy")["enabled"] and widget("copy")["label"] == "Copy link"
    assert widget("output")["readOnly"] is True
    # Every control lies inside the window and none overlaps another.
    controls = [widget(n) for n in ("value:file", "browse:file", "folder:file",
                                    "choice:--no-upload", "choice:-t", "value:-t", "result",
                                    "copy", "output",
                                    "stop", "start")]
    for control in controls:
        cx, cy, cw, ch = control["rect"]
        assert x <= cx and cx + cw <= x + width and y <= cy and cy + ch <= y + height, control
    for i, a in enumerate(controls):
        for b in controls[i + 1:]:
            ax, ay, aw, ah = a["rect"]
            bx, by, bw, bh = b["rect"]
            assert ax + aw <= bx or bx + bw <= ax or ay + ah <= by or by + bh <= ay, (a, b)
    window.screenshot("gui-form.png")

    # Nobody is logged in: the service's pages and the version's tutorial.
    assert [m[0] for m in menus(tree)] == ["Not registered", "v3.6"]
    assert [t for t, _ in menus(tree)[0][1]] == ["Privacy", "Terms Of Usage"]
    assert menus(tree)[1][1][0][0] == "Tutorial"
    assert menus(tree)[1][1][0][1].endswith("/tutorial")

    # The first menu's first entry opens the privacy page in the browser.
    bx, by, bw, bh = tree["menuBar"]
    window.xdotool("mousemove", "--sync", str(bx + 30), str(by + bh // 2))
    window.xdotool("click", "1")
    time.sleep(0.5)
    window.xdotool("key", "Down")
    window.xdotool("key", "Return")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and not opened.exists():
        time.sleep(0.1)
    assert opened.read_text().strip() == menus(tree)[0][1][0][1]
    assert opened.read_text().strip().endswith("/static/Privacy.html")

    window.click("start")
    tree = window.wait(lambda t: window.widget(t, "error:file")["shown"], "the file error")
    assert window.widget(tree, "error:file")["label"] == "File is required"
    assert tree["state"] == "idle"
    assert window.output(tree) == ""

    window.request_close()
    assert window.finish() == 0


@pytest.mark.parametrize("name, expected", [
    (None, [("Registered by gus", ["Privacy", "Terms Of Usage"]),
            ("with gus@example.test", ["User Settings"])]),
    ("gus@example.test", [("Registered with gus@example.test",
                           ["Privacy", "Terms Of Usage", "User Settings"])]),
])
def test_menus_follow_the_logged_in_account(devservice, open_window, pwg_binary, tmp_path, name,
                                            expected):
    account = Account(devservice, tmp_path / "machine", pwg_binary)
    login(account, "gus@example.test", name)
    window = open_window(account.root, account.env())
    tree = window.shown()
    got = menus(tree)
    assert [(title, [t for t, _ in items]) for title, items in got] == expected + [
        ("v3.6", ["Tutorial"])]
    settings_url = [url for _, items in got for t, url in items if t == "User Settings"][0]
    assert settings_url.endswith("/user/settings") and settings_url.startswith("http")
    window.request_close()
    assert window.finish() == 0


# --- sharing from the window ----------------------------------------------------------------


def open_tunnels(service):
    return [t for t in service.tunnels() if t["state"] == "open"]


def wait_tunnels_closed(service):
    deadline = time.monotonic() + 20
    while open_tunnels(service) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert open_tunnels(service) == []


def test_peer_to_peer_share_from_the_window(devservice, open_window, work_dir):
    shared = work_dir / "photos.bin"
    shared.write_bytes(os.urandom(2 * 1024 * 1024 + 5))
    window = open_window(work_dir, clean_env(work_dir.parent / "home", devservice.env))
    window.shown()
    window.choose_file(shared)
    threads_before = len(os.listdir(f"/proc/{window.process.pid}/task"))

    window.click("start")
    tree = window.wait(lambda t: LINK.match(window.widget(t, "result")["value"]), "the link",
                       timeout=WAIT)
    link = window.widget(tree, "result")["value"]
    assert link in window.output(tree).splitlines()
    assert window.output(tree).startswith(
        "If a firewall notification appears, please allow the application to connect.\n")
    assert "Press Ctrl+C" not in window.output(tree)
    assert tree["title"] == "Parcelwing - Sharing"
    assert window.widget(tree, "copy")["enabled"]
    assert not window.widget(tree, "start")["enabled"]
    assert window.widget(tree, "stop")["enabled"]
    assert not window.widget(tree, "browse:file")["enabled"]
    window.screenshot("gui-sharing.png")

    # The share itself copies the link; put something else there first.
    subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="something else",
                   env=window.env, text=True, timeout=WAIT, check=True)
    assert window.clipboard() == "something else"
    window.click("copy")
    deadline = time.monotonic() + 10
    while window.clipboard() != link and time.monotonic() < deadline:
        time.sleep(0.2)
    assert window.clipboard() == link

    fetched = work_dir.parent / "fetched.bin"
    got = subprocess.run(["curl", "-sS", "--fail", "-o", str(fetched), *devservice.curl_args(),
                          link], capture_output=True, text=True, timeout=WAIT)
    assert got.returncode == 0, got.stderr
    assert sha256(fetched) == sha256(shared)

    window.click("stop")
    tree = window.wait(lambda t: t["state"] == "finished", "the share to end")
    assert window.output(tree).endswith("\nExiting on user request (Ctrl+C)...\n")
    assert tree["title"] == "Parcelwing - Done"
    assert window.widget(tree, "start")["enabled"]
    assert not window.widget(tree, "stop")["enabled"]
    # The share left nothing running: no tunnel, no thread of its own, no child.
    wait_tunnels_closed(devservice)
    # A download's usage report may still be on its way for a moment.
    deadline = time.monotonic() + 30
    while (len(os.listdir(f"/proc/{window.process.pid}/task")) > threads_before
           and time.monotonic() < deadline):
        time.sleep(0.2)
    assert len(os.listdir(f"/proc/{window.process.pid}/task")) <= threads_before
    assert children_of(window.process.pid) == []

    window.request_close()
    assert window.finish() == 0


def test_closing_the_window_mid_share_stops_the_share(devservice, open_window, work_dir):
    window = open_window(work_dir, clean_env(work_dir.parent / "home", devservice.env))
    window.shown()
    window.choose_file(work_dir / "report.txt")
    window.click("start")
    window.wait(lambda t: LINK.match(window.widget(t, "result")["value"]), "the link")
    assert open_tunnels(devservice) != []
    window.request_close()
    assert window.finish() == 0
    wait_tunnels_closed(devservice)


def test_upload_with_the_drop_down_untouched_keeps_the_file_three_hours(
        devservice, open_window, pwg_binary, tmp_path):
    account = Account(devservice, tmp_path / "machine", pwg_binary)
    login(account, "uma@example.test")
    shared = account.root / "minutes.txt"
    shared.write_text("what was said\n" * 1000)
    window = open_window(account.root, account.env())
    window.shown()
    window.choose_file(shared)
    window.click("choice:-t")
    tree = window.wait(lambda t: window.widget(t, "value:-t")["enabled"], "the drop-down")
    assert window.widget(tree, "value:-t")["value"] == "3 hours"
    window.click("start")
    tree = window.wait(lambda t: t["state"] == "finished", "the upload to end", timeout=120)
    output = window.output(tree)
    assert tree["status"] == 0, output
    assert tree["title"] == "Parcelwing - Done"
    link = window.widget(tree, "result")["value"]
    assert link and link in output.splitlines()
    assert window.widget(tree, "copy")["enabled"]
    assert "Your file will be stored on our servers" in output
    uploads = devservice.api("GET", "/_dev/uploads")[1]["uploads"]
    assert [u["t"] for u in uploads] == ["3 hours"]
    fetched = tmp_path / "fetched.txt"
    got = subprocess.run(["curl", "-sS", "--fail", "-o", str(fetched), *devservice.curl_args(),
                          link], capture_output=True, text=True, timeout=WAIT)
    assert got.returncode == 0, got.stderr
    assert fetched.read_bytes() == shared.read_bytes()
    window.request_close()
    assert window.finish() == 0



def test_a_failed_share_says_so_in_the_output_and_the_title(open_window, work_dir):
    doomed = work_dir / "gone.txt"
    doomed.write_text("soon gone")
    window = open_window(work_dir, clean_env(work_dir.parent / "home"))
    window.shown()
    window.choose_file(doomed)
    doomed.unlink()
    window.click("start")
    tree = window.wait(lambda t: t["state"] == "finished", "the share to fail")
    assert window.output(tree) == f'"{doomed}" does not exist!\n'
    assert (tree["status"], tree["title"]) == (1, "Parcelwing - Failed")
    assert window.widget(tree, "start")["enabled"]
    assert window.widget(tree, "result")["value"] == ""
    window.request_close()
    # The program ends with the status of the last share it ran.
    assert window.finish() == 1

# --- how the window starts and ends -----------------------------------------------------------


def test_gui_debug_opens_the_widget_inspector_and_ctrl_c_closes_the_window(open_window,
                                                                          work_dir):
    window = open_window(work_dir, clean_env(work_dir.parent / "home", {"GUI_DEBUG": "True"}))
    window.shown()
    inspector = window.xdotool("search", "--sync", "--onlyvisible", "--name", "^Widgets$")
    assert inspector.split()
    # Ctrl+C at the terminal the window was started from closes it.
    window.process.send_signal(signal.SIGINT)
    assert window.finish() == 0


def test_a_packaged_program_beside_one_file_starts_with_that_file(xvfb, pwg_binary,
                                                                  tmp_path, work_dir):
    # An installed layout (data files under share/parcelwing) is a packaged program.
    prefix = tmp_path / "prefix"
    (prefix / "bin").mkdir(parents=True)
    shutil.copy2(pwg_binary, prefix / "bin" / "pwg")
    shutil.copytree(ADDONS_DIR, prefix / "lib" / "parcelwing" / "addons")
    shutil.copytree(Path(__file__).resolve().parents[2] / "static",
                    prefix / "share" / "parcelwing" / "static")
    folder = tmp_path / "download"
    folder.mkdir()
    (folder / "Parcelwing").write_text("the packaged program")
    (folder / "holiday.jpg").write_text("jpeg")
    window = Window(prefix / "bin" / "pwg", work_dir,
                    clean_env(work_dir.parent / "home", {"EXE_PATH": str(folder / "Parcelwing")}),
                    xvfb, tmp_path / "packaged.json")
    try:
        tree = window.shown()
        assert window.widget(tree, "value:file")["value"] == str(folder / "holiday.jpg")
        window.request_close()
        assert window.finish() == 0
        # A second file beside it: no default.
        (folder / "notes.txt").write_text("notes")
        second = Window(prefix / "bin" / "pwg", work_dir,
                        clean_env(work_dir.parent / "home",
                                  {"EXE_PATH": str(folder / "Parcelwing")}),
                        xvfb, tmp_path / "packaged2.json")
        try:
            assert window.widget(second.shown(), "value:file")["value"] == ""
            second.request_close()
            assert second.finish() == 0
        finally:
            second.kill()
    finally:
        window.kill()


# --- without a display or without the window ------------------------------------------------


def test_a_display_that_cannot_be_reached_is_one_line_and_status_one(run_pwg):
    result = run_pwg(env={"DISPLAY": ":4093"})
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == ('Cannot open the window: the display ":4093" cannot be reached. '
                             "Use pwg --cli to share from the command line.\n")


def test_without_a_display_the_command_line_runs(run_pwg):
    result = run_pwg()
    assert result.returncode == 0
    assert result.stdout.startswith("usage: pwg ")
    version = run_pwg("--version")
    assert "  GUI: not available (no display)\n" in version.stdout
    forced = run_pwg("--gui")
    assert (forced.returncode, forced.stdout) == (1, "")
    assert forced.stderr == ("Cannot open the window: there is no display (DISPLAY is not set). "
                             "Use pwg --cli to share from the command line.\n")


# The display cannot be reached: had the window been tried, it would say so.
@pytest.mark.parametrize("args, status, stream, start", [
    (["--version"], 0, "stdout", "Parcelwing v"),
    (["--help"], 0, "stdout", "usage: pwg "),
    (["status"], 0, "stdout", "Authentication Status:"),
    (["missing.txt"], 1, "stderr", '"missing.txt" does not exist!'),
    (["--lan", "missing.txt"], 1, "stderr", '"missing.txt" does not exist!'),
    (["--gui", "missing.txt"], 2, "stderr", "usage: pwg "),
])
def test_on_a_desktop_what_is_typed_runs_on_the_command_line(run_pwg, args, status, stream,
                                                              start):
    result = run_pwg(*args, env={"DISPLAY": ":4093"})
    assert result.returncode == status, result
    assert getattr(result, stream).startswith(start), result
    assert "Cannot open the window" not in result.stdout + result.stderr
    if "--gui" in args:
        assert result.stderr.endswith(
            "pwg: error: --gui opens the window and takes no other arguments\n")


def test_gui_forces_the_window(run_pwg):
    result = run_pwg("--gui", env={"DISPLAY": ":4093"})
    assert result.returncode == 1
    assert result.stderr.startswith('Cannot open the window: the display ":4093" cannot be '
                                     "reached.")


def loaded_libraries(run_pwg, *args, env):
    result = run_pwg(*args, env={**env, "LD_DEBUG": "libs"})
    return result, [line for line in result.stderr.splitlines() if "calling init:" in line]


def test_the_command_line_never_loads_the_window_toolkit(run_pwg, xvfb):
    display = {"DISPLAY": xvfb.display}
    for args, env in [(("--cli", "--version"), display), (("--version",), {}),
                      (("--cli", "share", "missing.txt"), display)]:
        result, inits = loaded_libraries(run_pwg, *args, env=env)
        assert inits, result.stderr[-2000:]
        if "DISPLAY" in env:
            # The GUI addon itself is loaded; only the window's toolkit is not.
            assert any(line.endswith("/GUI.so") for line in inits), args
        toolkit = [line for line in inits if re.search(r"libwx_|libgtk-3|GUIWindow\.so", line)]
        assert toolkit == [], args
    version = run_pwg("--cli", "--version", env=display)
    assert "  GUI: [OK] Loaded\n" in version.stdout


@pytest.mark.parametrize("removed", ["GUI.so", "GUIWindow.so"])
def test_without_the_window_modules_the_command_line_keeps_working(run_pwg, xvfb, tmp_path,
                                                                   pwg_binary, work_dir,
                                                                   removed):
    # A copy of the program whose addons folder lacks one of the window's modules.
    root = tmp_path / "program"
    (root / "bin").mkdir(parents=True)
    shutil.copy2(pwg_binary, root / "bin" / "pwg")
    shutil.copy2(pwg_binary.parent / "pwg-build-tree", root / "bin" / "pwg-build-tree")
    shutil.copytree(ADDONS_DIR, root / "lib" / "parcelwing" / "addons")
    (root / "lib" / "parcelwing" / "addons" / removed).unlink()
    env = clean_env(work_dir.parent / "home", {"DISPLAY": xvfb.display})

    def run(*args):
        return subprocess.run([str(root / "bin" / "pwg"), *args], cwd=work_dir, env=env,
                              capture_output=True, text=True, timeout=WAIT)

    version = run("--version")
    assert version.returncode == 0
    assert "  GUI: not installed\n" in version.stdout
    # Without the window the program is in command-line mode even without --cli.
    missing = run("share", "missing.txt")
    assert missing.returncode == 1
    assert missing.stderr == '"missing.txt" does not exist!\n'
    assert run("--cli", "share", "missing.txt").stderr == '"missing.txt" does not exist!\n'

