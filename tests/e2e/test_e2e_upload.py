"""End-to-end encrypted uploads (--upload --e2e) against the development service: the service
stores and serves only ciphertext under a neutral name, the link printed carries the key in its
fragment, and pwg get opens that link to the sender's file under its own name, pushed in
chunks or pulled through the tunnel.
"""
import json
import subprocess
import sys

import pytest

from devservice_fixture import REPO, devservice, devservice_factory  # noqa: F401
from test_upload_share import MIB, download, link_of, upload_settings, uploader, uploads  # noqa: F401

sys.path.insert(0, str(REPO / "tests" / "support"))
import rfc8188  # noqa: E402

NAME = "marker-7f3a report.bin"
CANNOT_OPEN = ("The file is end-to-end encrypted: the service stores only ciphertext, and its "
               "own download page cannot open this link.")


def marker_file(path, size):
    """A file whose every 64 bytes carry a marker a capture can look for."""
    marker = b"PWG-E2E-MARKER-0123456789abcdef" * 2 + b"\n\n"
    data = (marker * (size // len(marker) + 1))[:size]
    path.write_bytes(data)
    return data, marker[:31]


@pytest.mark.parametrize("faults", [[], ["chunk-fail=5"]], ids=["push", "pull"])
def test_an_encrypted_upload_is_ciphertext_at_the_service_and_whole_with_pwg_get(
        devservice, uploader, tmp_path, faults):
    upload_settings(devservice, chunkSize=MIB)
    if faults:
        devservice.set_faults(*faults)
    data, marker = marker_file(uploader.root / NAME, 2 * MIB + 12345)
    result = uploader.share(NAME, "--e2e", "--json", "link.json")
    assert result.returncode == 0, result.stdout + result.stderr

    link = link_of(result.stdout)
    address, _, key = link.partition("#")
    assert len(rfc8188.b64url_decode(key)) == 16
    assert CANNOT_OPEN in result.stdout
    assert f"pwg get '{link}'" in result.stdout
    assert json.loads((uploader.root / "link.json").read_text())["link"] == link
    assert not list(uploader.root.glob("*.part*"))

    # What the service holds and serves: neither the file's bytes nor its name.
    stored = tmp_path / "stored"
    assert download(devservice, address, stored) == 200
    ciphertext = stored.read_bytes()
    assert marker not in ciphertext and b"marker-7f3a" not in ciphertext
    assert rfc8188.open_share(rfc8188.b64url_decode(key), ciphertext)[0]["name"] == NAME
    records = json.dumps(uploads(devservice))
    assert "marker-7f3a" not in records and key not in records

    out = tmp_path / "out"
    out.mkdir()
    got = subprocess.run(
        [uploader.account.pwg, "get", link, "-x", "4"], cwd=out, capture_output=True,
        text=True, timeout=120,
        env=uploader.account.env(PWG_CONNECT_TO=devservice.info["curlConnectTo"]))
    assert got.returncode == 0, got.stdout + got.stderr
    assert (out / NAME).read_bytes() == data


def test_e2e_without_upload_is_refused_before_anything_starts(uploader):
    (uploader.root / "a.txt").write_text("a")
    result = uploader.account.run("--cli", "share", "a.txt", "--e2e")
    assert result.returncode == 1
    assert "--e2e works with --upload only for now" in result.stderr
