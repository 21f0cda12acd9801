"""Upload shares end to end: the real pwg, logged in, against the development service.

Push in chunks (PUT and multipart POST), the service's failure switches, the pull fall-back
through the tunnel, the published link downloading the exact bytes, expiry, and Ctrl+C in the
middle of an upload.
"""
import hashlib
import json
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from conftest import error_report
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from test_accounts import Account, login_cli

WAIT = 120
MIB = 1024 * 1024
NOT_LOGGED_IN = "You need to use this feature after login. (Please run pwg login)"


def write_file(path: Path, size: int, seed: int = 1) -> str:
    """A file of `size` pseudo-random bytes; answers its sha256."""
    digest = hashlib.sha256()
    block = hashlib.sha256(str(seed).encode()).digest() * (MIB // 32)
    with open(path, "wb") as out:
        left = size
        counter = 0
        while left:
            piece = (counter.to_bytes(8, "little") + block)[: min(left, MIB)]
            out.write(piece)
            digest.update(piece)
            left -= len(piece)
            counter += 1
    return digest.hexdigest()


def download(service, link, target: Path) -> int:
    """Fetches the link through the service's HTTPS front; answers the HTTP status."""
    result = subprocess.run(
        ["curl", "-sS", "-o", str(target), "-w", "%{http_code}", *service.curl_args(), link],
        capture_output=True, text=True, timeout=WAIT,
    )
    assert result.returncode == 0, result.stderr
    return int(result.stdout)


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(MIB), b""):
            digest.update(piece)
    return digest.hexdigest()


def upload_settings(service, **settings):
    status, body = service.api("PUT", "/_dev/upload-settings", settings)
    assert status == 200, body


def uploads(service):
    return service.api("GET", "/_dev/uploads")[1]["uploads"]


def link_of(stdout: str) -> str:
    lines = stdout.splitlines()
    at = lines.index("Please share the link below with the person you'd like to share the file with.")
    return lines[at + 2]


class Uploader:
    """A logged-in machine that shares files with --upload."""

    def __init__(self, account: Account):
        self.account = account
        self.root = account.root

    def share(self, name, *args, timeout=WAIT, **env):
        return self.account.run("--cli", "share", name, "--upload", "24 hours", *args,
                                timeout=timeout, **env)

    def start(self, name, *args, **env):
        return self.account.start("--cli", "share", name, "--upload", "24 hours", *args, **env)


@pytest.fixture
def uploader(devservice, tmp_path, pwg_binary):
    account = Account(devservice, tmp_path / "machine", pwg_binary)
    status, out, err = login_cli(account, "uma@example.test")
    assert status == 0, out + err
    return Uploader(account)


def assert_published(service, uploader, result, name, digest, tmp_path):
    assert result.returncode == 0, result.stdout + result.stderr
    link = link_of(result.stdout)
    assert "Your file will be stored on our servers until " in result.stdout
    assert link.split("?")[0] + "/settings" in result.stdout
    fetched = tmp_path / ("fetched-" + name)
    assert download(service, link, fetched) == 200
    assert sha256_of(fetched) == digest
    return link


# --- push ---------------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["PUT", "POST"])
def test_push_in_chunks_publishes_a_link_with_the_exact_bytes(devservice, uploader, tmp_path,
                                                              method):
    # 2.5 chunks of 1 MiB, so the last chunk is short; a name that needs encoding.
    upload_settings(devservice, method=method, chunkSize=MIB)
    name = "Q4 report ü.bin"
    digest = write_file(uploader.root / name, 2 * MIB + MIB // 2)
    result = uploader.share(name, "--json", "link.json")
    link = assert_published(devservice, uploader, result, "push", digest, tmp_path)
    assert "Start to upload file." in result.stdout
    assert "All chunks uploaded successfully, waiting for server verification..." in result.stdout
    assert "Retrying..." not in result.stdout

    record = json.loads((uploader.root / "link.json").read_text())
    assert record["upload_mode"] == "server"
    assert record["tunnel_type"] == "default"
    assert record["link"] == link
    assert record["file_size"] == 2 * MIB + MIB // 2
    assert record["retention"] == "24 hours"
    until = link.split("until=")[1]
    assert record["expires"] == f"{until[0:4]}-{until[5:7]}-{until[8:10]} {until[11:13]}:{until[14:16]}"

    [upload] = uploads(devservice)
    assert len(upload["chunks"]) == 3
    assert upload["staleContexts"] == 0


def test_push_of_a_small_and_of_an_empty_file(devservice, uploader, tmp_path):
    for name, size in [("note.txt", 600), ("empty.txt", 0)]:
        digest = write_file(uploader.root / name, size)
        result = uploader.share(name)
        assert_published(devservice, uploader, result, name, digest, tmp_path)
    assert "Uploading empty file: empty.txt" in result.stdout


def test_push_of_300_mb_downloads_the_same_sha256(devservice, uploader, tmp_path):
    digest = write_file(uploader.root / "big.bin", 300 * MIB)
    result = uploader.share("big.bin", timeout=600)
    assert_published(devservice, uploader, result, "big", digest, tmp_path)
    [upload] = uploads(devservice)
    assert len(upload["chunks"]) == 75  # 4 MiB chunks


def test_chunk_failing_twice_and_commit_failing_once_still_succeed(devservice, uploader,
                                                                   tmp_path):
    devservice.set_faults("chunk-fail=2", "commit-500=1", "chunk-bad-checksum=1")
    digest = write_file(uploader.root / "data.bin", 3 * MIB)
    result = uploader.share("data.bin")
    assert_published(devservice, uploader, result, "data", digest, tmp_path)
    out = result.stdout
    assert "Chunk #1 attempt 1 failed: HTTP error 500 for chunk 1" in out
    assert "Chunk #1 attempt 3 failed: Checksum mismatch for chunk 1" in out
    assert "API call failed (attempt 1/4): 500 Server Error" in out
    assert "Retrying in 1.0 seconds..." in out
    assert "Retrying..." not in out


def test_chunk_failing_for_good_falls_back_to_the_pull_through_the_tunnel(devservice, uploader,
                                                                          tmp_path):
    devservice.set_faults("chunk-fail=5")
    digest = write_file(uploader.root / "data.bin", 2 * MIB)
    result = uploader.share("data.bin", "--json", "link.json")
    out = result.stdout
    assert "Chunk #1 FAILED PERMANENTLY after 5 attempts. Last error: HTTP error 500 for chunk 1" in out
    assert "Upload was cancelled due to chunk failure!" in out
    assert "Retrying...\n\nEstablishing tunnel connection...\n" in out
    assert "Uploading to server" in out
    assert "Server verification completed successfully!" in out
    link = assert_published(devservice, uploader, result, "pulled", digest, tmp_path)
    assert json.loads((uploader.root / "link.json").read_text())["link"] == link
    pushed, pulled = sorted(uploads(devservice), key=lambda u: u["mode"] != "push")
    assert pushed["uid"] != pulled["uid"]
    # The service's fetch came through the tunnel, so it is accounted as its usage.
    usage = devservice.api("GET", "/_dev/telemetry")[1]["usage"]
    assert [[post["usage"] for post in entry["posts"]] for entry in usage.values()] == [[2 * MIB]]


def test_refused_push_falls_back_unless_told_not_to_retry(devservice, uploader, tmp_path):
    devservice.set_faults("push-refused")
    digest = write_file(uploader.root / "data.bin", 5000)
    result = uploader.share("data.bin", UPLOAD_NO_RETRY="True")
    assert result.returncode == 1
    assert "Server temporarily cannot process this file: Push upload is not available" in result.stdout
    assert "Retrying..." not in result.stdout
    assert "Establishing tunnel connection..." not in result.stdout

    result = uploader.share("data.bin")
    assert "Retrying..." in result.stdout
    assert_published(devservice, uploader, result, "data", digest, tmp_path)


def test_readiness_that_never_comes_fails_the_upload(devservice, uploader):
    devservice.set_faults("ready-never")
    write_file(uploader.root / "data.bin", 5000)
    result = uploader.share("data.bin", UPLOAD_NO_RETRY="True")
    assert result.returncode == 1
    assert "did not become ready after 10 retries." in result.stdout
    assert result.stdout.splitlines()[-6:] == error_report("Server verification failed")


def test_refused_announcement_and_missing_login(devservice, uploader, tmp_path):
    devservice.set_faults("announce-quota")
    write_file(uploader.root / "data.bin", 5000)
    result = uploader.share("data.bin", UPLOAD_NO_RETRY="True")
    assert result.returncode == 1
    assert "Server temporarily cannot process this file: Storage quota exceeded" in result.stdout

    stranger = Account(devservice, tmp_path / "stranger", uploader.account.pwg)
    write_file(stranger.root / "data.bin", 5000)
    result = stranger.run("--cli", "share", "data.bin", "--upload")
    assert result.returncode == 1
    assert result.stderr == NOT_LOGGED_IN + "\n"


def test_expired_link_answers_404(devservice, uploader, tmp_path):
    upload_settings(devservice, retentionSeconds=2)
    digest = write_file(uploader.root / "data.bin", 5000)
    result = uploader.share("data.bin")
    link = assert_published(devservice, uploader, result, "data", digest, tmp_path)
    time.sleep(3)
    assert download(devservice, link, tmp_path / "late") == 404


def test_ctrl_c_mid_upload_stops_everything_at_once(devservice, uploader):
    # The first chunk keeps failing, so the upload is still running when Ctrl+C comes.
    devservice.set_faults("chunk-fail=4")
    write_file(uploader.root / "data.bin", 8 * MIB)
    process = uploader.start("data.bin")
    seen = ""
    deadline = time.monotonic() + WAIT
    while "Retrying chunk #1" not in seen and time.monotonic() < deadline:
        seen += process.stdout.readline()
    assert "Retrying chunk #1" in seen, seen
    process.send_signal(signal.SIGINT)
    sent = time.monotonic()
    out, err = process.communicate(timeout=10)
    assert time.monotonic() - sent < 3
    assert process.returncode == 0, out + err
    lines = (seen + out).splitlines()
    assert "Upload cancelled by user." in lines
    assert lines[-2:] == ["", "Exiting on user request (Ctrl+C)..."]
    assert "Retrying..." not in lines
    assert "Please share the link below" not in out
