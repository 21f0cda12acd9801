"""Driving pwg's window under a private X server, the way a person would.

The window writes its live widget tree as JSON (PWG_GUI_WIDGET_TREE) after
every change; tests read labels, values and places from it, click with
xdotool at those places, type into the file dialog, and close the window
with the same request a window manager's close button sends.
"""
import ctypes
import json
import os
import select
import shutil
import subprocess
import time
from pathlib import Path

WAIT = 30


def libx11():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    return x11


class Xvfb:
    """A private X server on a display number it picks itself."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Xvfb may write to the descriptor again; it stays open while it runs.
        self.read_end = read_end
        ready, _, _ = select.select([read_end], [], [], WAIT)
        number = os.read(read_end, 64).decode().strip() if ready else ""
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        # The number is written a moment before the server takes clients.
        x11 = libx11()
        deadline = time.monotonic() + WAIT
        while True:
            connection = x11.XOpenDisplay(self.display.encode())
            if connection:
                x11.XCloseDisplay(connection)
                break
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                raise RuntimeError(f"Xvfb on {self.display} takes no clients")
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None


def find_widget(node, name):
    if node.get("name") == name:
        return node
    for child in node.get("children", []):
        found = find_widget(child, name)
        if found is not None:
            return found
    return None


def artifacts_dir() -> Path:
    build = Path(os.environ.get("PWG_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
    directory = build / "test-artifacts"
    directory.mkdir(parents=True, exist_ok=True)
    return directory


class Window:
    """pwg started without --cli on the X server: its window and its process."""

    def __init__(self, binary, cwd: Path, env: dict, xvfb: Xvfb, tree_file: Path):
        self.xvfb = xvfb
        self.tree_file = tree_file
        # No session bus here: GTK keeps its settings in memory and skips the
        # accessibility bus instead of warning about both.
        self.env = {**env, "DISPLAY": xvfb.display, "PWG_GUI_WIDGET_TREE": str(tree_file),
                    "GSETTINGS_BACKEND": "memory", "NO_AT_BRIDGE": "1"}
        self.stderr_path = tree_file.with_suffix(".stderr")
        self.stdout_path = tree_file.with_suffix(".stdout")
        self.process = subprocess.Popen(
            [str(binary)], cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
            stdout=open(self.stdout_path, "w"), stderr=open(self.stderr_path, "w"))

    # --- reading the window ---------------------------------------------------------------

    def tree(self):
        try:
            return json.loads(self.tree_file.read_text())
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def wait(self, predicate, what, timeout=WAIT):
        """The first tree for which predicate(tree) holds."""
        deadline = time.monotonic() + timeout
        tree = None
        while time.monotonic() < deadline:
            tree = self.tree()
            if tree is not None and predicate(tree):
                return tree
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        raise AssertionError(
            f"waited for {what}; window title {tree and tree['title']!r}, state "
            f"{tree and tree['state']!r}, output:\n{tree and self.output(tree)}\n"
            f"stderr:\n{self.stderr()}")

    def shown(self):
        return self.wait(lambda t: self.widget(t, "start") is not None
                         and self.widget(t, "start")["shown"], "the window to show")

    @staticmethod
    def widget(tree, name):
        return find_widget(tree["widgets"], name)

    def output(self, tree):
        return self.widget(tree, "output")["value"]

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    # --- acting on it ---------------------------------------------------------------------

    def xdotool(self, *args, timeout=WAIT):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, check=True).stdout

    def click(self, name):
        widget = self.widget(self.tree(), name)
        assert widget is not None, f"no widget {name}"
        assert widget["enabled"], f"{name} is disabled"
        x, y, width, height = widget["rect"]
        self.xdotool("mousemove", "--sync", str(x + width // 2), str(y + height // 2))
        self.xdotool("click", "1")

    def choose_file(self, path: Path):
        """Picks the file in the file dialog the Browse button opens."""
        self.click("browse:file")
        dialog = self.xdotool("search", "--sync", "--onlyvisible", "--name", "Choose a file")
        dialog = dialog.split()[0]
        self.xdotool("windowfocus", "--sync", dialog)
        # Typing a path that starts with "/" opens the dialog's location entry.
        self.xdotool("type", "--delay", "20", str(path))
        time.sleep(0.3)
        self.xdotool("key", "Return")
        return self.wait(lambda t: self.widget(t, "value:file")["value"] == str(path),
                         f"{path} in the file field")

    def window_ids(self):
        try:
            found = self.xdotool("search", "--onlyvisible", "--name", "^Parcelwing")
        except subprocess.CalledProcessError:
            return []
        return [int(w) for w in found.split()]

    def request_close(self):
        """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
        x11 = libx11()

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

        class Event(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        display = x11.XOpenDisplay(self.xvfb.display.encode())
        assert display, "cannot open the X display"
        try:
            protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            ids = self.window_ids()
            assert ids, "no Parcelwing window to close"
            for window in ids:
                event = Event()
                event.xclient.type = 33  # ClientMessage
                event.xclient.window = window
                event.xclient.message_type = protocols
                event.xclient.format = 32
                event.xclient.data[0] = delete
                event.xclient.data[1] = 0  # CurrentTime
                x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def screenshot(self, name):
        path = artifacts_dir() / name
        subprocess.run(["import", "-display", self.xvfb.display, "-window", "root", str(path)],
                       check=True, timeout=WAIT, capture_output=True)
        return path

    def clipboard(self):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                              capture_output=True, text=True, timeout=WAIT).stdout

    def finish(self, timeout=WAIT):
        return self.process.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def children_of(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            status = (entry / "status").read_text()
        except OSError:
            continue
        for line in status.splitlines():
            if line.startswith("PPid:") and int(line.split()[1]) == pid:
                found.append(int(entry.name))
    return found


def have_tools():
    return all(shutil.which(tool) for tool in ("Xvfb", "xdotool", "import", "xclip"))
