"""The archive of a shared folder, judged by outside readers.

unzip, 7-Zip, bsdtar (from the file and from a pipe, as a stream) and
Python's zipfile each test the archive and unpack it; what they unpack must be
the shared tree, byte for byte. The archive comes from pwg-archive-tool, which
reads it through the same content interface as the download server.
"""
import hashlib
import os
import stat
import subprocess
import zipfile
from pathlib import Path

import pytest

GIB = 1 << 30


def archive_tool() -> Path:
    return Path(os.environ["PWG_BUILD_DIR"]) / "tests" / "pwg-archive-tool"


def make_archive(paths, out: Path, *options) -> subprocess.CompletedProcess:
    with open(out, "wb") as sink:
        return subprocess.run([archive_tool(), *options, *map(str, paths)], stdout=sink,
                              stderr=subprocess.PIPE, text=True, timeout=300, check=True)


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while block := source.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def tree_of(root: Path, modes: bool) -> dict:
    """Every file's digest and every folder under `root`, by relative name; with
    `modes`, whether each file is executable."""
    tree = {}
    for path in sorted(root.rglob("*")):
        name = path.relative_to(root).as_posix()
        if path.is_dir():
            tree[name + "/"] = "folder"
        else:
            executable = bool(path.stat().st_mode & stat.S_IXUSR) if modes else None
            tree[name] = (sha256_of(path), executable)
    return tree


# Each reader unpacks `archive` into `into`; the flag says whether it keeps
# the Unix modes (Python's zipfile does not, nor does a stream, which has only
# the local headers).
READERS = {
    "unzip": (lambda archive, into: ["unzip", "-q", str(archive), "-d", str(into)], True),
    "7z": (lambda archive, into: ["7z", "x", "-y", "-bd", f"-o{into}", str(archive)], True),
    "bsdtar": (lambda archive, into: ["bsdtar", "-xf", str(archive), "-C", str(into)], True),
    "bsdtar-stream": (lambda archive, into: ["sh", "-c", f'bsdtar -xf - -C "{into}" < "{archive}"'],
                      False),
    "zipfile": (lambda archive, into: ["/usr/bin/python3", "-c",
                                       "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                                       str(archive), str(into)], False),
}

TESTERS = [
    ["unzip", "-tq"],
    ["7z", "t", "-bd"],
    ["sh", "-c", 'bsdtar -xOf "$0" > /dev/null'],
    ["/usr/bin/python3", "-c",
     "import sys, zipfile; bad = zipfile.ZipFile(sys.argv[1]).testzip(); sys.exit(bad and 'bad: ' + bad)"],
]


def check_with_testers(archive: Path, testers=TESTERS):
    for tester in testers:
        result = subprocess.run([*tester, str(archive)], capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, f"{tester[0]}: {result.stdout[-2000:]}{result.stderr[-2000:]}"


def unpack_with_every_reader(archive: Path, source_root: Path, tmp_path: Path, name: str):
    expected = {modes: tree_of(source_root, modes) for modes in (True, False)}
    for reader, (command, keeps_modes) in READERS.items():
        into = tmp_path / f"out-{reader}"
        into.mkdir()
        subprocess.run(command(archive, into), check=True, capture_output=True, timeout=600)
        assert tree_of(into / name, keeps_modes) == expected[keeps_modes], reader
        subprocess.run(["rm", "-rf", str(into)], check=True)


def test_readers_unpack_exactly_the_shared_tree(tmp_path):
    root = tmp_path / "Holiday photos"
    (root / "day 1" / "raw").mkdir(parents=True)
    (root / "empty folder").mkdir()
    (root / "day 1" / "beach.jpg").write_bytes(os.urandom(1_500_000))
    (root / "day 1" / "raw" / "empty.raw").write_bytes(b"")
    (root / "day 1" / "Ünïcødé ☀.txt").write_text("sun\n")
    (root / "notes.md").write_text("# notes\n")
    script = root / "resize.sh"
    script.write_text("#!/bin/sh\necho resize\n")
    script.chmod(0o755)

    archive = tmp_path / "photos.zip"
    made = make_archive([root], archive, "--info")
    assert '"fileCount":5' in made.stderr and '"entryCount":9' in made.stderr
    # The same bytes whether the files' bytes go through sendfile or reads of
    # any size.
    again = tmp_path / "again.zip"
    make_archive([root], again, "--sendfile", "--step", "9999")
    assert sha256_of(again) == sha256_of(archive)

    check_with_testers(archive)
    unpack_with_every_reader(archive, root, tmp_path, "Holiday photos")
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            assert info.flag_bits & 0x800, "UTF-8 names"
            assert info.compress_type == zipfile.ZIP_STORED


def test_a_tree_over_4_gib_takes_zip64_where_it_needs_it(tmp_path):
    """Sparse files: a file over 4 GiB (its sizes need ZIP64), one after it (its
    offset needs ZIP64), and the central directory past 4 GiB. Unpacking would
    write the sparse file out whole: its contents are compared as streams."""
    root = tmp_path / "big tree"
    root.mkdir()
    big = root / "disk.img"
    with open(big, "wb") as out:
        for offset, marker in ((0, b"start"), (2 * GIB, b"middle"), (4 * GIB + 7, b"end")):
            out.seek(offset)
            out.write(marker)
    (root / "z-after.txt").write_text("after the big one\n")

    archive = tmp_path / "big.zip"
    make_archive([root], archive)
    with open(archive, "rb") as z:
        z.seek(-98, os.SEEK_END)
        assert z.read(4) == b"PK\x06\x06", "ZIP64 end record"
    with zipfile.ZipFile(archive) as z:
        after = z.getinfo("big tree/z-after.txt")
        assert after.header_offset > 4 * GIB
        assert z.getinfo("big tree/disk.img").file_size == 4 * GIB + 10
    # zipfile and bsdtar check each member's CRC as they stream it below.
    check_with_testers(archive, TESTERS[:2])
    expected = {name: sha256_of(root / name) for name in ("disk.img", "z-after.txt")}
    with zipfile.ZipFile(archive) as z:
        for name, digest in expected.items():
            h = hashlib.sha256()
            with z.open(f"big tree/{name}") as member:
                while block := member.read(1 << 22):
                    h.update(block)
            assert h.hexdigest() == digest, name
    for name, digest in expected.items():
        streamed = subprocess.run(f'bsdtar -xOf "{archive}" "big tree/{name}" | sha256sum', shell=True,
                                  capture_output=True, text=True, check=True, timeout=600)
        assert streamed.stdout.split()[0] == digest, name


def test_70000_entries_take_a_zip64_count(tmp_path):
    root = tmp_path / "many"
    for folder in range(70):
        sub = root / f"f{folder:02}"
        sub.mkdir(parents=True)
        for number in range(1000):
            (sub / f"{number:04}.txt").write_text(f"{folder}/{number}\n")
    archive = tmp_path / "many.zip"
    make_archive([root], archive)
    with zipfile.ZipFile(archive) as z:
        assert len(z.infolist()) == 70_071
    check_with_testers(archive)
    unpack_with_every_reader(archive, root, tmp_path, "many")
