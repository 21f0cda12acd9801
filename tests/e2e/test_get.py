"""`pwg get`, the recipient's downloader: plain links checked against the share's SHA-256,
end-to-end encrypted links (#key) opened record by record, parallel ranges, resuming, the
password prompt, and the exit statuses scripts rely on.

Encrypted streams here are made by an independent RFC 8188 implementation
(tests/support/rfc8188.py) and served by a stand-in link, so pwg's decryption is checked against
another implementation; a real share serves the plain link.
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from get_support.stream_server import StreamServer
from page_support.pwg_share import PwgShare

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import rfc8188  # noqa: E402

LINK = re.compile(r"^https://\S+/[A-Za-z0-9]{8}$")
KEY = os.urandom(16)
KEY_TEXT = rfc8188.b64url_encode(KEY)
SMALL_RECORDS = 1000 + 17


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def servers():
    started = []

    def start(body, **kwargs):
        server = StreamServer(body, **kwargs)
        started.append(server)
        return server

    yield start
    for server in started:
        server.close()


@pytest.fixture
def get(pwg_binary, work_dir):
    """Runs `pwg get` in the working directory; answers the finished process (bytes)."""

    def run(*args, env=None, stdin=subprocess.DEVNULL, input=None, timeout=60):
        return subprocess.run(
            [str(pwg_binary), "get", *args], cwd=work_dir,
            env=clean_env(work_dir.parent / "home", env), stdin=None if input else stdin,
            input=input, capture_output=True, timeout=timeout)

    return run


def sealed(content, name="notes.txt", rs=65536 + 17):
    return rfc8188.seal_share(KEY, content, name, mime="text/plain", rs=rs)


def encrypted_link(server):
    return f"{server.link}#{KEY_TEXT}"


def leftovers(work_dir):
    return sorted(p.name for p in work_dir.iterdir() if p.name.endswith((".part", ".json")))


@pytest.mark.parametrize("rs,connections", [(65536 + 17, "1"), (65536 + 17, "4"),
                                            (SMALL_RECORDS, "1"), (SMALL_RECORDS, "3")])
def test_an_encrypted_stream_made_elsewhere_is_opened_whole(servers, get, work_dir, rs,
                                                            connections):
    content = os.urandom(3 * 1024 * 1024 + 123)
    server = servers(sealed(content, name="../../résumé.txt", rs=rs), info={"kind": "encrypted"})
    done = get(encrypted_link(server), "-x", connections)
    assert done.returncode == 0, done.stderr
    # The sealed name, made harmless: no path leads out of the working directory.
    saved = work_dir / "résumé.txt"
    assert saved.read_bytes() == content
    assert "decrypted, SHA-256 verified" in done.stdout.decode()
    assert leftovers(work_dir) == []
    # The key never went to the server.
    assert all(KEY_TEXT not in path for _, path, _ in server.requests)


def swap_records(stream, rs, a, b):
    head = 21
    records = [stream[head + i * rs:head + (i + 1) * rs] for i in range(len(stream[head:]) // rs + 1)]
    records[a], records[b] = records[b], records[a]
    return stream[:head] + b"".join(records)


def test_a_stream_that_is_not_what_was_sealed_is_refused_and_not_kept(servers, get, work_dir):
    content = os.urandom(20 * (SMALL_RECORDS - 17) + 5)
    good = sealed(content, rs=SMALL_RECORDS)
    cases = {
        "a flipped byte": dict(body=good, flip_at=len(good) // 2),
        "two records swapped": dict(body=swap_records(good, SMALL_RECORDS, 3, 4)),
        "the last record dropped": dict(body=good[:-(rfc8188.TRAILER_PLAIN + 16)]),
        "records dropped at the end": dict(body=good[:21 + 10 * SMALL_RECORDS]),
        "another key": dict(body=rfc8188.seal_share(os.urandom(16), content, "notes.txt",
                                                    rs=SMALL_RECORDS)),
    }
    for what, kwargs in cases.items():
        body = kwargs.pop("body")
        server = servers(body, **kwargs)
        for connections in ("1", "4"):
            done = get(encrypted_link(server), "-x", connections)
            assert done.returncode == 3, (what, done.stderr)
            assert b"Integrity check failed" in done.stderr, what
            assert not (work_dir / "notes.txt").exists(), what
            assert leftovers(work_dir) == [], what


def test_a_plain_link_is_checked_against_the_shares_digest(servers, get, work_dir):
    content = os.urandom(2 * 1024 * 1024 + 9)
    good = servers(content, name="data.bin", info={"sha256": sha256(content)})
    done = get(good.link, "-x", "4")
    assert done.returncode == 0, done.stderr
    assert (work_dir / "data.bin").read_bytes() == content
    assert "SHA-256 verified" in done.stdout.decode()

    bad = servers(content, name="data.bin", info={"sha256": sha256(content)}, flip_at=1000)
    for connections in ("1", "4"):
        done = get(bad.link, "-o", "other.bin", "-x", connections)
        assert done.returncode == 3, done.stderr
        assert not (work_dir / "other.bin").exists()
        assert leftovers(work_dir) == []

    # A link that gives no digest (an upload's) is saved and says it was not checked.
    bare = servers(content, name="bare.bin")
    done = get(bare.link)
    assert done.returncode == 0, done.stderr
    assert "not verified" in done.stdout.decode()
    assert (work_dir / "bare.bin").read_bytes() == content


@pytest.mark.parametrize("encrypted", [False, True])
@pytest.mark.parametrize("connections", ["1", "4"])
def test_an_interrupted_download_continues_where_it_stopped(servers, pwg_binary, get, work_dir,
                                                          encrypted, connections):
    content = os.urandom(4 * 1024 * 1024 + 77)
    body = sealed(content) if encrypted else content
    stall = len(body) * 3 // 8
    server = servers(body, name="notes.txt", info=None if encrypted else {"sha256": sha256(content)},
                     stall_after=stall)
    link = encrypted_link(server) if encrypted else server.link
    env = clean_env(work_dir.parent / "home")
    first = subprocess.Popen([str(pwg_binary), "get", link, "-x", connections], cwd=work_dir,
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
    part = work_dir / "notes.txt.part"
    deadline = time.monotonic() + 30
    while not (part.exists() and part.stat().st_size >= stall // 2) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(1.5)  # the state is kept at least once a second
    first.send_signal(signal.SIGINT)
    _, err = first.communicate(timeout=30)
    assert first.returncode == 130, err
    assert b"-c" in err
    assert not (work_dir / "notes.txt").exists()

    server.release()
    before = len(server.ranges())
    done = get(link, "-x", connections, "-c")
    assert done.returncode == 0, done.stderr
    assert (work_dir / "notes.txt").read_bytes() == content
    assert leftovers(work_dir) == []
    # What was there was not asked for again (an encrypted stream's first record is: it says
    # how the stream is cut into records).
    fetched = 0
    for asked in server.ranges()[before:]:
        first, _, last = asked.split("=")[1].partition("-") if asked else ("0", "", "")
        fetched += (int(last) if last else len(body) - 1) - int(first) + 1
    assert fetched <= len(body) - stall // 2 + 70_000, (server.ranges(), before, done.stdout)


def test_the_password_is_asked_for_never_taken_from_the_command_line(servers, get, work_dir):
    content = b"protected content\n"
    server = servers(content, name="p.txt", info={"sha256": sha256(content)},
                     auth=("pwg", "s3cret"))
    done = get(server.link, input=b"s3cret\n")
    assert done.returncode == 0, done.stderr
    assert (work_dir / "p.txt").read_bytes() == content

    cases = [("a wrong password", dict(input=b"wrong\n"), 4),
             ("no password at all", dict(), 4)]
    for what, kwargs, status in cases:
        done = get(server.link, "-o", "q.txt", **kwargs)
        assert done.returncode == status, (what, done.stderr)
        assert not (work_dir / "q.txt").exists(), what
    # A password in the link would sit in the shell's history: refused before anything is sent.
    before = len(server.requests)
    done = get(server.link.replace("http://", "http://pwg:s3cret@"))
    assert done.returncode == 2 and b"password" in done.stderr
    assert len(server.requests) == before


def test_exit_statuses_for_what_a_script_must_tell_apart(servers, get, work_dir):
    content = b"x" * 1000
    cases = [
        ("the share ended", dict(status=410), "", 5),
        ("no such share", dict(status=404), "", 5),
        ("an encrypted link without its key", dict(info={"kind": "encrypted"}), "", 2),
        ("a key that is cut off", dict(), "#abc", 2),
        ("an existing file of the share's name", dict(name="report.txt"), "", 1),
    ]
    for what, kwargs, suffix, status in cases:
        server = servers(content, **kwargs)
        done = get(server.link + suffix)
        assert done.returncode == status, (what, done.stderr)
        assert (work_dir / "report.txt").read_text() == "quarterly numbers\n"
    unreachable = get("http://127.0.0.1:9/" + "A" * 8)
    assert unreachable.returncode == 1


def test_a_real_shares_link_through_the_tunnel(devservice, pwg_binary, get, work_dir):
    data = os.urandom(3 * 1024 * 1024 + 11)
    (work_dir / "shared.bin").write_bytes(data)
    share = PwgShare(pwg_binary, work_dir, clean_env(work_dir.parent / "home", devservice.env),
                     "shared.bin")
    try:
        link = share.wait_for_line(lambda line: LINK.match(line) is not None)
        env = {**devservice.env, "PWG_CONNECT_TO": devservice.info["curlConnectTo"]}
        out = work_dir / "out"
        out.mkdir()
        for args in (["-o", "out/one.bin"], ["-o", "out/four.bin", "-x", "4"]):
            done = get(link, *args, env=env)
            assert done.returncode == 0, done.stderr
            assert "SHA-256 verified" in done.stdout.decode()
        piped = get(link, "-o", "-", env=env)
        assert piped.returncode == 0, piped.stderr
        assert piped.stdout == data
        # A pipe (like a device) is written into, never replaced by a file.
        fifo = out / "fifo"
        os.mkfifo(fifo)
        with open(out / "from-fifo.bin", "wb") as sink:
            reader = subprocess.Popen(["cat", str(fifo)], stdout=sink)
            done = get(link, "-o", str(fifo), env=env)
            reader.wait(timeout=30)
        assert done.returncode == 0, done.stderr
        assert (out / "from-fifo.bin").read_bytes() == data
        assert fifo.is_fifo()
        assert (out / "one.bin").read_bytes() == data and (out / "four.bin").read_bytes() == data
    finally:
        share.kill()
