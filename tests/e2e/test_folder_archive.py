"""The archive of a shared folder, judged by outside readers.

unzip, 7-Zip, bsdtar (from the file and from a pipe, as a stream) and
Python's zipfile each test the archive and unpack it; what they unpack must be
the shared tree, byte for byte. The archive comes from pwg-archive-tool, which
reads it through the same content interface as the download server.
"""
import os
import zipfile

from archive_readers import check_with_testers, make_archive, sha256_of, unpack_with_every_reader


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
