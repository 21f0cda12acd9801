"""The command line of pwg, driven through the real binary.

The window addon is not built, so every run is in command-line mode; without
the Features addon the fall-back feature manager answers. Shares that pass
their checks are pointed at a tunnel server that is not there.
"""
import os
from pathlib import Path

import pytest

from conftest import SUPPORT_URL, error_report

ADDONS = ["API", "Features", "Upload", "Tunnels", "GUI"]
RETENTION_CHOICES = (
    "'3 hours', '6 hours', '12 hours', '24 hours', '72 hours', '1 week', '2 weeks'"
)
# Shares that pass their checks start the tunnel; here it points at a closed
# loopback port, so they end in the connection failure report.
NO_TUNNEL = {
    "PWG_TUNNEL_HOST": "tunnel.pwg.test",
    "PWG_CONNECT_TO": "tunnel.pwg.test:443:127.0.0.1:9,0.tunnel.pwg.test:443:127.0.0.1:9",
}
TUNNEL_FAILED = ["Establishing tunnel connection...", ""] + error_report("Failed to connect server")
NO_FILE = "No file was given to share. Name the file, for example: pwg share report.pdf"


# What each addon needs besides its own module.
ADDON_NEEDS = {"API": [], "Features": ["API"], "Upload": ["Features"], "Tunnels": [], "GUI": ["Upload"]}


def expected_addon_lines():
    """An addon loads when its module was built and what it needs loaded."""
    built = Path(os.environ["PWG_BUILD_DIR"]) / "lib" / "parcelwing" / "addons"
    loaded = set()
    lines = []
    for name in ADDONS:
        ok = (built / f"{name}.so").is_file() and all(n in loaded for n in ADDON_NEEDS[name])
        if ok:
            loaded.add(name)
        lines.append(f"  {name}: " + ("[OK] Loaded" if ok else "[FAIL] Failed to load"))
    return lines


def test_version_report_lists_every_addon_and_the_system(run_pwg):
    result = run_pwg("--version")
    assert result.returncode == 0
    assert result.stderr == ""
    lines = result.stdout.split("\n")
    assert lines[:3] == ["Parcelwing v3.6", "", "Enabled addons:"]
    assert lines[3:8] == expected_addon_lines()
    assert lines[8] == ""
    uname = os.uname()
    architecture = (
        f"Architecture: {uname.sysname} {uname.release} {uname.machine} - {uname.version} ("
    )
    assert lines[9].startswith(architecture) and lines[9].endswith(")")
    assert lines[10:] == [f"Support: {SUPPORT_URL}", ""]


def test_version_wins_over_a_share_request(run_pwg, work_dir):
    # --version is acted on before any share check.
    result = run_pwg("--version", "share", "report.txt", "--auth-user", "bob")
    assert result.returncode == 0
    assert result.stdout.startswith("Parcelwing v3.6\n")


@pytest.mark.parametrize("args", [[], ["--cli"], ["-h"], ["--help"]])
def test_top_level_help(run_pwg, args):
    result = run_pwg(*args)
    assert result.returncode == 0
    assert result.stderr == ""
    lines = result.stdout.split("\n")
    assert lines[0] == "usage: pwg [-h] [--version] [--cli] {share,login,register,logout,status} ..."
    assert lines[2] == "A software that make you share file easier"
    text = result.stdout
    # The account commands come with the Features addon, after "share".
    for expected in [
        "positional arguments:",
        "  {share,login,register,logout,status}",
        "                        Available commands",
        "    share               Share a file (default command)",
        "    login               Login to Parcelwing account",
        "    register            Register/Login to Parcelwing account (alias for login)",
        "    logout              Logout and clear credentials",
        "    status              Show authentication status",
        "options:",
        "  -h, --help            show this help message and exit",
        "  --version             Show version information and enabled addons",
        "  --cli                 Run in CLI mode without GUI (optional)",
    ]:
        assert expected + "\n" in text


def test_share_help_lists_the_share_options(run_pwg):
    result = run_pwg("share", "--help")
    assert result.returncode == 0
    lines = result.stdout.split("\n")
    assert lines[0] == "usage: pwg share [-h] [--json JSON_FILE]"
    assert lines[5] == "                 [File]"
    for expected in [
        "  File                  Choose a file you want to share",
        "  --port PORT           Port number for local server (1024-65535, default:",
        "                        auto-detect available port)",
        "  --max-downloads MAX_DOWNLOADS",
        "  --auth-user USERNAME  Username for HTTP Basic Authentication (default:",
        "  --force-relay         Force relayed P2P mode, disable direct WebRTC",
    ]:
        assert expected in lines


@pytest.mark.parametrize(
    "args, shown",
    [
        (["report.pdf"], "report.pdf"),
        (["--cli", "report.pdf"], "report.pdf"),
        (["report.pdf", "--port", "8080"], "report.pdf"),
        (["share", "missing.txt"], "missing.txt"),
        # an explicit default user name needs no password
        (["share", "--auth-user", "pwg", "missing.txt"], "missing.txt"),
        (["share", "missing.txt", "--port", "1024"], "missing.txt"),
        (["share", "missing.txt", "--port", "65535"], "missing.txt"),
        (["share", "--port=4000", "missing.txt"], "missing.txt"),
        (["share", "--max-downloads", "-1", "--timeout", "-5", "missing.txt"], "missing.txt"),
        (["share", "--", "-dash.txt"], "-dash.txt"),
        (["share", ""], ""),
    ],
)
def test_missing_file(run_pwg, args, shown):
    result = run_pwg(*args)
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        f'"{shown}" does not exist!\n',
        "",
    )


@pytest.mark.parametrize("args", [["share", "somefolder"], ["somefolder"]])
def test_folder_is_refused(run_pwg, args):
    result = run_pwg(*args)
    assert result.returncode == 1
    assert result.stdout == '"somefolder" is a folder, please choose a file.\n'


@pytest.mark.parametrize(
    "args, prog, message",
    [
        (["share", "--port", "80", "f"], "pwg share",
         "argument --port: Port 80 is out of valid range (1024-65535)"),
        (["share", "--port", "1023", "f"], "pwg share",
         "argument --port: Port 1023 is out of valid range (1024-65535)"),
        (["share", "--port", "65536", "f"], "pwg share",
         "argument --port: Port 65536 is out of valid range (1024-65535)"),
        (["share", "--port", "abc", "f"], "pwg share",
         "argument --port: Invalid port number: abc"),
        # a unique prefix with "=" still reaches the port converter
        (["share", "--po=80", "f"], "pwg share",
         "argument --port: Port 80 is out of valid range (1024-65535)"),
        # the retried line fails in the share command's own parser
        (["report.pdf", "--port", "80"], "pwg share",
         "argument --port: Port 80 is out of valid range (1024-65535)"),
        (["share", "--upload", "5 hours", "f"], "pwg share",
         f"argument --upload: invalid choice: '5 hours' (choose from {RETENTION_CHOICES})"),
        # the word after --upload is its value when it does not start with "-"
        (["share", "--upload", "f.txt"], "pwg share",
         f"argument --upload: invalid choice: 'f.txt' (choose from {RETENTION_CHOICES})"),
        (["share", "--timeout", "x", "f"], "pwg share",
         "argument --timeout: invalid int value: 'x'"),
        (["share", "--max-downloads", "f"], "pwg share",
         "argument --max-downloads: invalid int value: 'f'"),
        (["share", "f", "--timeout"], "pwg share",
         "argument --timeout: expected one argument"),
        (["share", "--auth", "x", "f"], "pwg share",
         "ambiguous option: --auth could match --auth-user, --auth-password"),
        (["share", "--force-relay=yes", "f"], "pwg share",
         "argument --force-relay: ignored explicit argument 'yes'"),
        (["--bogus"], "pwg", "unrecognized arguments: --bogus"),
        (["share", "f", "--bogus", "extra"], "pwg", "unrecognized arguments: --bogus extra"),
        (["report.pdf", "extra"], "pwg", "unrecognized arguments: extra"),
        # "share" is already on the line: no retry, the first error stands
        (["foo", "share"], "pwg", "argument command: invalid choice: 'foo' (choose from "
         "'share', 'login', 'register', 'logout', 'status')"),
    ],
)
def test_usage_errors(run_pwg, args, prog, message):
    result = run_pwg(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.rstrip("\n").split("\n")
    assert lines[0].startswith(f"usage: {prog} [-h]")
    assert lines[-1] == f"{prog}: error: {message}"


UPLOAD_ADDON_MISSING = [
    "Error: --upload option requires Upload addon (addons/Upload)",
    "Install the Upload addon to upload files, or share in P2P mode without --upload.",
    "",
]


@pytest.mark.parametrize(
    "args",
    [
        ["share", "missing.txt", "--upload"],
        ["share", "--upload", "1 week", "missing.txt"],
        ["missing.txt", "--upload=2 weeks"],
        ["share", "somefolder", "--upload"],
    ],
)
def test_upload_needs_the_upload_addon_before_any_file_check(run_pwg, args):
    result = run_pwg(*args)
    assert result.returncode == 1
    assert result.stdout.split("\n") == UPLOAD_ADDON_MISSING


def test_auth_user_without_password(run_pwg):
    result = run_pwg("share", "--auth-user", "bob", "report.txt")
    assert result.returncode == 1
    assert result.stdout.split("\n") == [
        "Error: --auth-user requires --auth-password",
        "Use --auth-password to enable authentication (username defaults to 'pwg' if not "
        "specified)",
        "",
    ]


@pytest.mark.parametrize(
    "args, lines",
    [
        (["--cli", "--cli"], error_report(NO_FILE)),
        (["share"], error_report(NO_FILE)),
        (["report.txt"], TUNNEL_FAILED),
        (["--cli", "report.txt", "--force-relay"], TUNNEL_FAILED),
        (["share", "report.txt", "--auth-user", "bob", "--auth-password", "s3cret"],
         TUNNEL_FAILED),
    ],
)
def test_requests_that_pass_the_checks_end_in_the_error_report(run_pwg, args, lines):
    result = run_pwg(*args, env=NO_TUNNEL)
    assert result.returncode == 1
    assert result.stderr == ""
    assert result.stdout.split("\n") == lines + [""]


def test_raise_exception_lets_the_error_through(run_pwg):
    result = run_pwg("report.txt", env={"RAISE_EXCEPTION": "True", **NO_TUNNEL})
    assert result.returncode == 1
    assert result.stdout.split("\n") == TUNNEL_FAILED + [""]
    assert "Failed to connect server" in result.stderr
