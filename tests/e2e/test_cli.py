"""The command line of pwg, driven through the real binary.

These runs have no display, so the window addon does not load and every run
is in command-line mode; without
the Features addon the fall-back feature manager answers. Shares that pass
their checks are pointed at a tunnel server that is not there.
"""
import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import SUPPORT_URL, clean_env, connection_report, program_without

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
NO_FILE = "no file was given to share; name the file, for example: pwg share report.pdf"
EMPTY_PASSWORD = (
    "argument --auth-password: the password is empty, which would leave the link open to "
    "everyone; give a password or leave out --auth-password"
)


# The tunnel host of NO_TUNNEL refuses the connection.
TUNNEL_FAILED = ["Establishing tunnel connection...", ""] + connection_report(
    "tunnel.pwg.test", "Connection refused"
)


# What each addon needs besides its own module.
ADDON_NEEDS = {"API": [], "Features": ["API"], "Upload": ["Features"], "Tunnels": [], "GUI": ["Upload"]}
# Addons that also need a display, which these runs do not have.
NEEDS_DISPLAY = {"GUI"}


def expected_addon_lines():
    """An addon loads when its module was built and what it needs loaded."""
    built = Path(os.environ["PWG_BUILD_DIR"]) / "lib" / "parcelwing" / "addons"
    loaded = set()
    lines = []
    for name in ADDONS:
        ok = (built / f"{name}.so").is_file() and all(n in loaded for n in ADDON_NEEDS[name])
        ok = ok and name not in NEEDS_DISPLAY
        if ok:
            loaded.add(name)
        if name in NEEDS_DISPLAY:
            state = "not available (no display)"
        else:
            state = "[OK] Loaded" if ok else "[FAIL] Failed to load"
        lines.append(f"  {name}: {state}")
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
    assert lines[:2] == ["usage: pwg [-h] [--version] [--cli] [--gui]",
                         "           {share,get,login,register,logout,status} ..."]
    assert lines[3] == "A software that make you share file easier"
    text = result.stdout
    # The account commands come with the Features addon, after "share" and "get".
    for expected in [
        "positional arguments:",
        "  {share,get,login,register,logout,status}",
        "                        Available commands",
        "    share               Share a file (default command)",
        "    get                 Download a share from its link",
        "    login               Login to Parcelwing account",
        "    register            Register/Login to Parcelwing account (alias for login)",
        "    logout              Logout and clear credentials",
        "    status              Show authentication status",
        "options:",
        "  -h, --help            show this help message and exit",
        "  --version             Show version information and enabled addons",
        "  --cli                 Run in CLI mode without GUI (optional)",
        "  --gui                 Open the window, as pwg with no arguments does on a",
    ]:
        assert expected + "\n" in text


def test_share_help_lists_the_share_options(run_pwg):
    result = run_pwg("share", "--help")
    assert result.returncode == 0
    lines = result.stdout.split("\n")
    assert lines[0] == "usage: pwg share [-h] [--json JSON_FILE]"
    usage = lines[: lines.index("")]
    assert usage[-1] == "                 [File] [File ...]"
    assert "[--lan [ADDRESS]]" in " ".join(usage)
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
        "",
        f'"{shown}" does not exist!\n',
    )


def make_fifo(work_dir):
    os.mkfifo(work_dir / "pipe")
    return "pipe"


def make_unreadable(work_dir):
    (work_dir / "secret.txt").write_text("not for you")
    (work_dir / "secret.txt").chmod(0)
    return "secret.txt"


def make_dangling(work_dir):
    (work_dir / "gone.txt").symlink_to(work_dir / "nothing-here")
    return "gone.txt"


def make_through_a_file(work_dir):
    return "report.txt/inner.txt"


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda work_dir: "/dev/null", '"/dev/null" is not a regular file, please choose a file.'),
        (make_fifo, '"pipe" is not a regular file, please choose a file.'),
        (make_dangling, '"gone.txt" does not exist!'),
        (make_through_a_file, '"report.txt/inner.txt" does not exist!'),
        (make_unreadable, '"secret.txt" cannot be read: Permission denied'),
    ],
)
def test_a_path_that_cannot_be_shared_is_refused_before_anything_starts(
    run_pwg, work_dir, make, message
):
    path = make(work_dir)
    # Without privileges over the test's files, so that a file without read
    # permission is unreadable even when the tests run as root.
    result = run_pwg("share", path, wrapper=["unshare", "--user"], env=NO_TUNNEL)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")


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
        (["report.pdf", "--extra"], "pwg", "unrecognized arguments: --extra"),
        # "share" is already on the line: no retry, the first error stands
        (["foo", "share"], "pwg", "argument command: invalid choice: 'foo' (choose from "
         "'share', 'get', 'login', 'register', 'logout', 'status')"),
        # an empty password would make a public link announced as protected
        (["share", "f", "--auth-password", ""], "pwg share", EMPTY_PASSWORD),
        (["share", "f", "--auth-password="], "pwg share", EMPTY_PASSWORD),
        (["f", "--auth-user", "bob", "--auth-password", ""], "pwg share", EMPTY_PASSWORD),
        # "-" reads the password from standard input, here empty
        (["share", "f", "--auth-password", "-"], "pwg share", EMPTY_PASSWORD),
        # a share needs a file
        (["share"], "pwg share", NO_FILE),
        (["share", "--max-downloads", "1"], "pwg share", NO_FILE),
        (["--cli", "--cli"], "pwg", NO_FILE),
        # a slip on a command is named as such, with the command meant
        (["shrae", "report.pdf"], "pwg", "unknown command 'shrae' (did you mean 'share'?)"),
        (["--cli", "stauts"], "pwg", "unknown command 'stauts' (did you mean 'status'?)"),
        (["lgoin", "--mode", "cli"], "pwg", "unknown command 'lgoin' (did you mean 'login'?)"),
    ],
)
def test_usage_errors(run_pwg, args, prog, message):
    result = run_pwg(*args)
    assert result.returncode == 2
    assert result.stdout == ""
    lines = result.stderr.rstrip("\n").split("\n")
    assert lines[0].startswith(f"usage: {prog} [-h]")
    assert lines[-1] == f"{prog}: error: {message}"


@pytest.mark.parametrize("before", [["share", "x"], ["x"], ["--cli", "x", "--port", "8080"]])
def test_a_very_long_command_line_is_parsed_quickly(run_pwg, before):
    # Tens of thousands of words must cost the parser neither its stack nor minutes. Right
    # after the file they are more paths to share (the first missing one is refused); after an
    # option they are words nothing takes.
    numbers = [str(n) for n in range(1, 30001)]
    result = run_pwg(*before, *numbers, timeout=20)
    assert result.stdout == ""
    if before[-1] == "x":
        assert (result.returncode, result.stderr) == (1, '"x" does not exist!\n')
    else:
        assert result.returncode == 2
        assert result.stderr.rstrip("\n").split("\n")[-1] == (
            "pwg: error: unrecognized arguments: " + " ".join(numbers)
        )


UPLOAD_ADDON_MISSING = [
    "Error: --upload option requires Upload addon (addons/Upload)",
    "Install the Upload addon to upload files, or share in P2P mode without --upload.",
    "",
]


@pytest.fixture
def run_pwg_without_upload(tmp_path, work_dir):
    """Runs a copy of the built program whose addons directory lacks the Upload addon."""
    program = program_without(tmp_path / "tree", "Upload")

    def run(*args):
        return subprocess.run([str(program), *args], cwd=work_dir,
                              env=clean_env(work_dir.parent / "home"), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)

    return run


@pytest.mark.parametrize(
    "args",
    [
        ["share", "missing.txt", "--upload"],
        ["share", "--upload", "1 week", "missing.txt"],
        ["missing.txt", "--upload=2 weeks"],
        ["share", "somefolder", "--upload"],
    ],
)
def test_upload_needs_the_upload_addon_before_any_file_check(run_pwg_without_upload, args):
    result = run_pwg_without_upload(*args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.split("\n") == UPLOAD_ADDON_MISSING


def test_auth_user_without_password(run_pwg):
    result = run_pwg("share", "--auth-user", "bob", "report.txt")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.split("\n") == [
        "Error: --auth-user requires --auth-password",
        "Use --auth-password to enable authentication (username defaults to 'pwg' if not "
        "specified)",
        "",
    ]


@pytest.mark.parametrize(
    "args",
    [
        ["report.txt"],
        ["--cli", "report.txt", "--force-relay"],
        ["share", "report.txt", "--auth-user", "bob", "--auth-password", "s3cret"],
        ["report.txt", "--json", "link.json"],
    ],
)
def test_requests_that_pass_the_checks_end_in_the_connection_report(run_pwg, work_dir, args):
    result = run_pwg(*args, env=NO_TUNNEL)
    assert result.returncode == 1
    assert result.stderr == ""
    assert result.stdout.split("\n") == TUNNEL_FAILED + [""]
    # The link file is written only once there is a link.
    assert not (work_dir / "link.json").exists()


def test_raise_exception_lets_the_error_through(run_pwg):
    result = run_pwg("report.txt", env={"RAISE_EXCEPTION": "True", **NO_TUNNEL})
    assert result.returncode == 1
    assert result.stdout.split("\n") == TUNNEL_FAILED + [""]
    assert "Failed to connect server" in result.stderr


def test_a_port_in_use_is_one_line_and_starts_no_tunnel(run_pwg):
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        result = run_pwg("report.txt", "--port", str(port), env=NO_TUNNEL)
    assert (result.returncode, result.stdout, result.stderr) == (
        1,
        "",
        f"Port {port} is already in use or not available\n",
    )


@pytest.mark.parametrize(
    "json_path, message",
    [
        # the shared file itself, also through another name for it
        ("report.txt", '--json "report.txt" would overwrite the file being shared, please '
         "choose another path."),
        ("./somefolder/../report.txt", '--json "./somefolder/../report.txt" would overwrite the '
         "file being shared, please choose another path."),
        ("nowhere/link.json", "Failed to write JSON file: [Errno 2] No such file or directory: "
         "'nowhere/link.json'"),
        ("somefolder", "Failed to write JSON file: [Errno 21] Is a directory: 'somefolder'"),
    ],
)
def test_the_link_file_path_is_checked_before_the_tunnel_starts(
    run_pwg, work_dir, json_path, message
):
    result = run_pwg("share", "report.txt", "--json", json_path, env=NO_TUNNEL)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message + "\n")
    assert (work_dir / "report.txt").read_text() == "quarterly numbers\n"


def test_a_file_named_like_a_slip_on_a_command_is_the_file_to_share(run_pwg, work_dir):
    (work_dir / "stauts").write_text("a file, not a command\n")
    result = run_pwg("stauts", "--port", "1")
    assert result.returncode == 2
    assert result.stderr.rstrip("\n").split("\n")[-1] == (
        "pwg share: error: argument --port: Port 1 is out of valid range (1024-65535)")


WRITES = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")


@pytest.mark.parametrize("args", [["--version"], ["--help"], ["share", "--help"],
                                  ["--cli", "--list-choices", "share", "--preferred-tunnel"]])
def test_looking_at_the_program_changes_nothing(run_pwg, work_dir, tmp_path, args):
    # No file written (the storage directory stays empty: the tunnel
    # configuration is written when a share first needs it), no socket.
    trace = tmp_path / "trace"
    result = run_pwg(*args, wrapper=["strace", "-f", "-qq", "-o", str(trace), "-e",
                                     "trace=openat,creat,mkdir,mkdirat,rename,renameat,"
                                     "renameat2,unlink,unlinkat,socket"])
    assert result.returncode == 0, result.stderr
    calls = trace.read_text().splitlines()
    writes = [line for line in calls if WRITES.search(line) and "/dev/" not in line]
    changes = [line for line in calls if re.search(r"\b(creat|mkdir|mkdirat|rename\w*|unlink\w*"
                                                   r"|socket)\(", line)]
    assert writes == [] and changes == []
    assert list((work_dir.parent / "home").rglob("*")) == []


def test_the_password_prompt_does_not_show_what_is_typed(pwg_binary, work_dir):
    from test_accounts import Terminal
    term = Terminal([str(pwg_binary), "share", "missing.txt", "--auth-password", "-"],
                    clean_env(work_dir.parent / "home"), work_dir)
    term.expect("Password for the link: ")
    term.type("s3cret")
    assert term.finish() == 1
    assert "s3cret" not in term.seen
    assert term.seen.splitlines()[-1] == '"missing.txt" does not exist!'
