"""`--qr`: the link printed as a QR code in half blocks, read back by a real
decoder, both into a pipe (plain characters) and on a terminal (black on
white set by the program itself)."""
import os
import pty
import re
import select
import subprocess
import time

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare
from page_support.qr_reader import SGR, decode, qr_lines

LINK = re.compile(r"^https://\d+\.tunnel\.pwg\.test/[A-Za-z0-9]{8}$")


def test_qr_code_into_a_pipe_decodes_to_the_link(devservice, pwg_binary, work_dir):
    env = clean_env(work_dir.parent / "home", devservice.env)
    share = PwgShare(pwg_binary, work_dir, env, "report.txt", "--qr")
    try:
        link = share.wait_for_line(lambda line: LINK.match(line) is not None)
        share.wait_for_line(lambda line: line.startswith("Please keep the application running"))
        block = qr_lines(share.lines, link)
        assert decode(block) == [link]
        assert not any(SGR.search(line) for line in block)
        # The quiet zone: whole blank lines above and below the code.
        assert block[0].strip() == "" and block[-1].strip() == ""
        assert all(len(line) == len(block[0]) for line in block)
    finally:
        share.kill()


def test_qr_code_on_a_terminal_sets_its_own_colours(devservice, pwg_binary, work_dir):
    env = clean_env(work_dir.parent / "home", devservice.env)
    main, terminal = pty.openpty()
    process = subprocess.Popen([str(pwg_binary), "--cli", "share", "report.txt", "--qr"],
                               cwd=work_dir, env=env, stdin=subprocess.DEVNULL,
                               stdout=terminal, stderr=terminal)
    os.close(terminal)
    output = b""
    try:
        deadline = time.monotonic() + 60
        while b"Please keep the application running" not in output:
            assert time.monotonic() < deadline, output
            ready, _, _ = select.select([main], [], [], 1)
            if ready:
                output += os.read(main, 65536)
    finally:
        process.kill()
        process.wait()
        os.close(main)
    lines = output.decode().replace("\r\n", "\n").split("\n")
    link = next(line for line in lines if LINK.match(line))
    block = qr_lines(lines, link)
    assert decode(block) == [link]
    # Every line draws black on white and resets the terminal after itself,
    # so a dark theme neither inverts the code nor keeps its colours.
    for line in block:
        assert line.startswith("\x1b[30;107m") and line.endswith("\x1b[0m")
