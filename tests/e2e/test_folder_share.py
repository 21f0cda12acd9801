"""A shared folder through the development tunnel service: the archive fetched
with curl, resumed from its middle with curl -C -, and split over four
connections by aria2c through the HTTPS front, is the same bytes each time and
unpacks to the shared tree."""
import hashlib
import os
import re
import subprocess

import pytest

from archive_readers import check_with_testers, tree_of
from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare
from test_share_link_clients import ConnectProxy

LINK = re.compile(r"^https://(\d+)\.tunnel\.pwg\.test/([A-Za-z0-9]{8})$")


def sha256(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture
def proxy(devservice):
    running = ConnectProxy(devservice.front_port)
    yield running
    running.close()


def test_a_folder_through_the_tunnel(devservice, proxy, pwg_binary, work_dir, tmp_path):
    root = work_dir / "Holiday"
    (root / "day 1").mkdir(parents=True)
    (root / "day 1" / "beach.jpg").write_bytes(os.urandom(6 * 1024 * 1024 + 5))
    (root / "day 1" / "Ünïcødé.txt").write_text("sun\n")
    (root / "list.txt").write_text("towels\n")
    share = PwgShare(pwg_binary, work_dir, clean_env(work_dir.parent / "home", devservice.env),
                     "Holiday")
    try:
        link = share.wait_for_line(lambda line: LINK.match(line) is not None)
        curl = ["curl", "-sS", "--fail", *devservice.curl_args()]

        whole = tmp_path / "whole.zip"
        assert subprocess.run([*curl, "-o", str(whole), link], timeout=120).returncode == 0
        check_with_testers(whole)
        subprocess.run(["unzip", "-q", str(whole), "-d", str(tmp_path / "out")], check=True,
                       timeout=120)
        assert tree_of(tmp_path / "out" / "Holiday", True) == tree_of(root, True)

        resumed = tmp_path / "resumed.zip"
        middle = whole.stat().st_size // 2 + 777
        assert subprocess.run([*curl, "-r", f"0-{middle - 1}", "-o", str(resumed), link],
                              timeout=120).returncode == 0
        assert subprocess.run([*curl, "-C", "-", "-o", str(resumed), link],
                              timeout=120).returncode == 0
        assert sha256(resumed) == sha256(whole)

        split = subprocess.run(
            ["aria2c", "-q", "-x4", "-s4", "-k1M", f"--all-proxy=http://127.0.0.1:{proxy.port}",
             f"--ca-certificate={devservice.ca_file}", "-d", str(tmp_path), "-o", "split.zip",
             link], capture_output=True, timeout=180)
        assert split.returncode == 0, split.stdout + split.stderr
        assert sha256(tmp_path / "split.zip") == sha256(whole)
        share.process.send_signal(2)
        assert share.finish() == 0
    finally:
        share.kill()
