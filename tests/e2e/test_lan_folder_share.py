"""`pwg share --lan DIR` and several paths: one ZIP archive over plain HTTP on the
local network, fetched by real clients from the other end of the private
network (tests/support/netns-run; ctest runs this module there). Whole, resumed
from the middle and split over four connections, the archive is the same bytes,
and outside readers unpack exactly the shared tree from it."""
import hashlib
import json
import os
import re
import subprocess
import zipfile

import pytest

from archive_readers import check_with_testers, tree_of
from conftest import clean_env
from page_support import netns
from page_support.pwg_share import PwgShare

CLIENT_ADDRESS = "10.231.0.2"
LINK = re.compile(r"^http://10\.231\.0\.1:(\d+)/[A-Za-z0-9]{8}$")


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not netns.inside():
        pytest.fail("run this module inside tests/support/netns-run (ctest does)", pytrace=False)


@pytest.fixture
def start_share(pwg_binary, work_dir):
    shares = []

    def start(*args):
        share = PwgShare(pwg_binary, work_dir, clean_env(work_dir.parent / "home"), *args)
        shares.append(share)
        return share, share.wait_for_line(LINK.match)

    yield start
    for share in shares:
        share.kill()


def curl(*args, timeout=120):
    return subprocess.run(["curl", "-sS", "--fail", "--interface", CLIENT_ADDRESS, *args],
                          capture_output=True, timeout=timeout)


def sha256(path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def make_tree(root):
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "empty").mkdir()
    (root / "big.bin").write_bytes(os.urandom(5 * 1024 * 1024 + 17))
    (root / "sub" / "notes ☀.txt").write_text("notes\n")
    (root / "sub" / "deeper" / "zero.bin").write_bytes(b"")
    tool = root / "sub" / "run.sh"
    tool.write_text("#!/bin/sh\n")
    tool.chmod(0o755)


def test_clients_get_the_same_archive_whole_resumed_and_split(start_share, work_dir, tmp_path):
    root = work_dir / "Project"
    make_tree(root)
    (work_dir / "secret.txt").write_text("outside the tree\n")
    os.symlink(work_dir / "secret.txt", root / "sub" / "escape.txt")
    os.symlink("../sub", root / "sub" / "deeper" / "loop")

    share, link = start_share("--lan", "Project", "--events", "events.ndjson")
    counted = share.wait_for_line(lambda line: line.startswith("Sharing 4 files in 4 folders, "))
    assert counted.endswith(", as Project.zip (" + counted.rsplit("(", 1)[1])
    assert share.lines.index(counted) < share.lines.index(link)
    assert 'Left out "Project/sub/deeper/loop": a symbolic link (to "../sub") is not followed.' \
        in share.lines
    assert any(line.startswith('Left out "Project/sub/escape.txt": a symbolic link')
               for line in share.lines), share.lines

    info = json.loads(curl(link + "/info").stdout)["content"]
    assert (info["kind"], info["name"], info["entryCount"], info["fileCount"]) == (
        "archive", "Project.zip", 8, 4)
    assert [entry["name"] for entry in info["firstEntries"]][:3] == [
        "Project/", "Project/big.bin", "Project/empty/"]

    whole = tmp_path / "Project.zip"
    got = curl("-o", str(whole), "-D", str(tmp_path / "headers"), link)
    assert got.returncode == 0, got.stderr
    headers = (tmp_path / "headers").read_text().lower()
    assert "content-type: application/zip" in headers
    assert 'filename="project.zip"' in headers
    assert f"content-length: {whole.stat().st_size}" in headers

    check_with_testers(whole)
    out = tmp_path / "out"
    subprocess.run(["unzip", "-q", str(whole), "-d", str(out)], check=True, timeout=120)
    # The links were left out: the unpacked tree is the shared one without them.
    os.remove(root / "sub" / "escape.txt")
    os.remove(root / "sub" / "deeper" / "loop")
    assert tree_of(out / "Project", True) == tree_of(root, True)

    # A download cut off in the middle and resumed with curl -C -.
    partial = tmp_path / "resumed.zip"
    middle = whole.stat().st_size // 2 + 12345
    assert curl("-r", f"0-{middle - 1}", "-o", str(partial), link).returncode == 0
    assert partial.stat().st_size == middle
    resumed = curl("-C", "-", "-o", str(partial), link)
    assert resumed.returncode == 0, resumed.stderr
    assert sha256(partial) == sha256(whole)

    # Four connections at once, each with its own ranges.
    split = subprocess.run(
        ["aria2c", "-q", "-x4", "-s4", "-k1M", f"--interface={CLIENT_ADDRESS}",
         "-d", str(tmp_path), "-o", "split.zip", link],
        capture_output=True, timeout=180)
    assert split.returncode == 0, split.stdout + split.stderr
    assert sha256(tmp_path / "split.zip") == sha256(whole)

    share.process.send_signal(2)
    assert share.finish() == 0
    events = [json.loads(line) for line in (work_dir / "events.ndjson").read_text().splitlines()]
    assert {"event": "archive", "name": "Project.zip", "entries": 8, "files": 4,
            "size": whole.stat().st_size}.items() <= events[0].items()


def test_several_files_and_a_folder_are_one_archive(start_share, work_dir, tmp_path):
    (work_dir / "docs").mkdir()
    (work_dir / "docs" / "a.txt").write_text("a\n")
    (work_dir / "photo.jpg").write_bytes(os.urandom(70_000))
    (work_dir / "report.pdf").write_bytes(os.urandom(30_000))

    share, link = start_share("photo.jpg", "docs", "report.pdf", "--lan", "--max-downloads", "1",
                              "--json", "link.json")
    got = tmp_path / "got.zip"
    assert curl("-o", str(got), link).returncode == 0
    assert share.finish() == 0
    with zipfile.ZipFile(got) as archive:
        # The shared paths in the order they were named.
        assert archive.namelist() == ["photo.jpg", "docs/", "docs/a.txt", "report.pdf"]
        assert archive.read("photo.jpg") == (work_dir / "photo.jpg").read_bytes()
        assert archive.testzip() is None
    written = json.loads((work_dir / "link.json").read_text())
    assert (written["entry_count"], written["file_size"]) == (4, got.stat().st_size)


def test_a_file_changed_while_it_is_sent_fails_that_download_and_is_told(
        start_share, work_dir, tmp_path):
    root = work_dir / "album"
    root.mkdir()
    changing = root / "movie.bin"
    changing.write_bytes(os.urandom(24 * 1024 * 1024))
    share, link = start_share("--lan", "album")
    # Slow enough that the file is changed long before it has been sent.
    download = subprocess.Popen(
        ["curl", "-sS", "--fail", "--interface", CLIENT_ADDRESS, "--limit-rate", "2M",
         "-o", str(tmp_path / "got.zip"), link],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    share.wait_for_line(lambda line: line.startswith("#1 "), timeout=30)
    with open(changing, "r+b") as changed:
        changed.seek(10)
        changed.write(b"changed")
    os.utime(changing, (1_000_000_000, 1_000_000_000))
    assert download.wait(timeout=120) != 0, "the download of a changed file must fail"
    # The share ends rather than send anything but what it announced, and says why once.
    assert share.finish() == 1
    told = [line for line in share.lines if line.startswith('The shared file "album/movie.bin"')]
    assert told == ['The shared file "album/movie.bin" was modified while it was shared. The share '
                    'has ended, so that nobody receives a file other than the one announced.'], \
        "\n".join(share.lines)
