"""Outside readers of ZIP archives (unzip, 7-Zip, bsdtar, Python's zipfile)
for the tests of shared folders: each tests an archive or unpacks it, and
what they unpack is compared with the shared tree, byte for byte."""
import hashlib
import os
import stat
import subprocess
from pathlib import Path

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
