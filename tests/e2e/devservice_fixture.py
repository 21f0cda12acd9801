"""Pytest fixtures for Parcelwing's local development service (tools/devservice).

Use from a test module with

    from devservice_fixture import devservice, devservice_factory  # noqa: F401

or register the module once as a plugin, in conftest.py:

    pytest_plugins = ["devservice_fixture"]


`devservice` is a running service with default settings; `devservice_factory(*args)` starts one
with extra command-line arguments (for instance "--fault", "error" or "--no-secret"). Both give
a `DevService`: its `env` is the environment that points pwg at it, its `info` the whole start
line. The service's log goes to "devservice.log" in the test's temporary directory and is
printed when the service cannot start.
"""
import json
import os
import select
import signal
import ssl
import subprocess
import urllib.error
import urllib.request
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SERVICE_DIR = REPO / "tools" / "devservice"
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 30
STOP_TIMEOUT = 10


class DevService:
    def __init__(self, process, info, log_path):
        self.process = process
        self.info = info
        self.log_path = log_path

    @property
    def env(self) -> dict:
        return dict(self.info["env"])

    @property
    def host(self) -> str:
        return self.info["host"]

    @property
    def secret(self):
        return self.info["secret"]

    @property
    def bore_port(self) -> int:
        return self.info["bore"]["port"]

    @property
    def front_port(self) -> int:
        return self.info["front"]["port"]

    @property
    def api_url(self) -> str:
        return self.info["api"]["url"]

    @property
    def ca_file(self) -> str:
        return self.info["caFile"]

    def curl_args(self) -> list:
        """curl options that reach any "https://…<host>/" URL through the front."""
        return ["--connect-to", self.info["curlConnectTo"], "--cacert", self.ca_file]

    def client_context(self) -> ssl.SSLContext:
        """A TLS client context that trusts only the service's CA."""
        return ssl.create_default_context(cafile=self.ca_file)

    def api(self, method, path, value=None):
        """Calls the service endpoint; answers (status, decoded JSON body)."""
        data = None if value is None else json.dumps(value).encode()
        request = urllib.request.Request(self.api_url + path, data=data, method=method)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                return reply.status, json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def set_faults(self, *names):
        status, body = self.api("PUT", "/_dev/faults", {"faults": list(names)})
        assert status == 200, body

    def tunnels(self) -> list:
        return self.api("GET", "/_dev/tunnels")[1]["tunnels"]

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def stop(self) -> int:
        """SIGTERM, then SIGKILL if it does not end in time; answers the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


def start_devservice(log_path: Path, *args) -> DevService:
    log_file = open(log_path, "ab")
    process = subprocess.Popen(
        [PYTHON, str(SERVICE_DIR), *args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log_file,
        env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"},
    )
    log_file.close()
    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
    line = process.stdout.readline() if ready else b""
    if not line:
        process.kill()
        process.wait()
        process.stdout.close()
        pytest.fail(f"devservice did not start:\n{log_path.read_text(errors='replace')}")
    return DevService(process, json.loads(line), log_path)


@pytest.fixture
def devservice_factory(tmp_path_factory):
    started = []

    def start(*args) -> DevService:
        log_path = tmp_path_factory.mktemp("devservice") / "devservice.log"
        service = start_devservice(log_path, *args)
        started.append(service)
        return service

    yield start
    for service in started:
        service.stop()


@pytest.fixture
def devservice(devservice_factory) -> DevService:
    return devservice_factory()
