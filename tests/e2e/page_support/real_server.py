"""Starts pwg's real download server on one file through the test-only pwg-serve-tool."""

import os
import secrets
import string
import subprocess
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]


def serve_tool():
    build = Path(os.environ.get("PWG_BUILD_DIR", REPO / "build"))
    tool = build / "tests" / "pwg-serve-tool"
    if not tool.exists():
        raise AssertionError(f"{tool} is not built (target pwg-serve-tool)")
    return tool


class RealShare:
    """The server of one share on a free loopback port, for the length of a `with` block.

    The static folder is the repository's, so the page under test is the committed template.
    """

    def __init__(self, path, env=None, extra_args=()):
        self.path = Path(path)
        self.uid = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(8))
        self.env = dict(os.environ, **(env or {}))
        self.args = list(extra_args)
        self.process = None
        self.output = []
        self.port = None

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def link(self):
        return f"{self.origin}/{self.uid}"

    def __enter__(self):
        self.process = subprocess.Popen(
            [str(serve_tool()), "--file", str(self.path), "--uid", self.uid,
             "--base-dir", str(REPO), *self.args],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            text=True, env=self.env)
        ready = threading.Event()

        def read():
            for line in self.process.stdout:
                self.output.append(line.rstrip("\n"))
                if line.startswith("PORT ") and self.port is None:
                    self.port = int(line.split()[1])
                    ready.set()
            ready.set()

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30) or self.port is None:
            self.__exit__(None, None, None)
            raise AssertionError(f"the server did not start: {self.output}")
        return self

    def __exit__(self, *exc):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
