"""A shared tree over 4 GiB, judged by outside readers: the archive takes
ZIP64 sizes, offsets and end records where it needs them. Its own file, for
its own time budget: the readers go through more than 4 GiB each."""
import hashlib
import os
import subprocess
import zipfile

from archive_readers import GIB, TESTERS, check_with_testers, make_archive, sha256_of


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
    make_archive([root], archive, "--sparse")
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
