"""scripts/pwg as a user meets it: it runs pwg where the user stands, shows a
build's progress only when there is something to build, skips set-up and
cmake when nothing changed, and stops with the failing step's own output
(status 1, no older pwg started in its place).

The script runs from a copy of the repository's scripts folder, with
stand-ins for the set-up script, for cmake and for the pwg it builds, so each
case can be staged in a second. Each stand-in appends its call to calls.log.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

# What the stand-in cmake's build prints, as ninja does when its output is
# not a terminal.
WORK = "[0/4] Re-checking globbed directories...\n" \
       "[1/4] Building CXX object src/a.cpp.o\n[2/4] Building CXX object src/b.cpp.o\n" \
       "[3/4] Linking CXX shared library lib/parcelwing/libpwg-core.so\n[4/4] Linking CXX executable bin/pwg\n"
NO_WORK = "[0/2] Re-checking globbed directories...\nninja: no work to do.\n"


def executable(path: Path, body: str):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


class Tree:
    def __init__(self, tmp_path: Path):
        self.tmp = tmp_path
        self.root = tmp_path / "repo"
        self.calls = tmp_path / "calls.log"
        self.build = self.root / "build" / "dev"
        (self.root / "scripts").mkdir(parents=True)
        shutil.copy(REPO / "scripts" / "pwg", self.root / "scripts" / "pwg")
        (self.root / "src").mkdir()
        (self.root / "src" / "main.cpp").write_text("int main() {}\n")
        (self.root / "CMakeLists.txt").write_text("project(x)\n")
        (self.root / "CMakePresets.json").write_text("{}\n")
        # A pwg from an earlier build: it must never run after a failed step.
        executable(self.build / "bin" / "pwg", f"touch {tmp_path}/stale-pwg-ran")
        self.set_up_with("exit 0")
        self.build_gives(WORK)

    def set_up_with(self, setup: str):
        executable(self.root / "scripts" / "setup", f"echo setup >> {self.calls}\n{setup}")

    def build_gives(self, output: str, status: int = 0):
        (self.tmp / "build-output").write_text(output)
        (self.tmp / "build-status").write_text(str(status))
        status_file = self.tmp / "build-status"
        # The pwg a build leaves behind records where it ran and what it got.
        fresh = f'echo "$PWD" > {self.tmp}/pwg-cwd; printf "%s\\n" "$@" > {self.tmp}/pwg-args'
        executable(self.tmp / "bin" / "cmake", f"""
echo "cmake $*" >> {self.calls}
case "$*" in
  --preset*) mkdir -p {self.build}; : > {self.build}/build.ninja; : > {self.build}/CMakeCache.txt ;;
  --build*)
    cat {self.tmp}/build-output
    status=$(cat {status_file}); [ "$status" -eq 0 ] || exit "$status"
    mkdir -p {self.build}/lib/parcelwing/addons; : > {self.build}/lib/parcelwing/addons/API.so
    cat > {self.build}/bin/pwg <<'EOF'
#!/bin/sh
{fresh}
EOF
    chmod +x {self.build}/bin/pwg ;;
esac""")

    def run(self, *args, cwd=None, extra_env=None):
        env = dict(os.environ, PATH=f"{self.tmp / 'bin'}:{os.environ['PATH']}")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra_env or {})
        if self.calls.exists():
            self.calls.unlink()
        return subprocess.run(["bash", str(self.root / "scripts" / "pwg"), *args],
                              capture_output=True, text=True, env=env, timeout=30,
                              cwd=cwd or self.tmp)

    def called(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


@pytest.fixture
def tree(tmp_path):
    return Tree(tmp_path)


@pytest.mark.parametrize(
    "setup, build, status, shown",
    [
        # set-up fails half-way: what it printed, and nothing after it runs
        ("echo 'E: Unable to locate package libfoo-dev'; exit 100", WORK, 0,
         "E: Unable to locate package libfoo-dev"),
        # the build fails: the compiler's message
        ("exit 0", "[1/2] Building CXX object src/a.cpp.o\nmain.cpp:3: error: expected ';'\n", 1,
         "main.cpp:3: error: expected ';'"),
    ],
)
def test_a_failing_step_stops_with_its_output(tree, setup, build, status, shown):
    tree.set_up_with(setup)
    tree.build_gives(build, status)
    result = tree.run("--version")
    assert result.returncode == 1
    assert shown in result.stderr
    assert result.stderr.rstrip("\n").split("\n")[-1].startswith("scripts/pwg: '")
    assert not (tree.tmp / "stale-pwg-ran").exists()
    assert not (tree.tmp / "pwg-cwd").exists()
    if setup != "exit 0":
        assert not any(call.startswith("cmake") for call in tree.called())


def test_a_build_with_work_to_do_shows_its_progress(tree):
    result = tree.run("--version")
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert lines[0] == "building pwg (the first build takes several minutes)"
    assert lines[1:-1] == [
        "building pwg: 20% (1 of 4 steps)", "building pwg: 50% (2 of 4 steps)",
        "building pwg: 70% (3 of 4 steps)", "building pwg: 100% (4 of 4 steps)"]
    assert lines[-1].startswith("built in 0m ")
    assert (tree.tmp / "pwg-args").read_text() == "--version\n"
    assert not (tree.tmp / "stale-pwg-ran").exists()


def test_an_up_to_date_build_prints_nothing(tree):
    # Configured before, but never run through the script: cmake is asked and
    # finds nothing to do, so nothing is announced.
    tree.build.mkdir(parents=True, exist_ok=True)
    (tree.build / "build.ninja").write_text("")
    (tree.build / "CMakeCache.txt").write_text("")
    tree.build_gives(NO_WORK)
    result = tree.run("--version")
    assert result.returncode == 0
    assert result.stderr == ""
    assert [c for c in tree.called() if c.startswith("cmake")] == [
        "cmake --build --preset dev --target pwg"]


def test_pwg_runs_where_the_user_stands(tree):
    user_dir = tree.tmp / "elsewhere"
    user_dir.mkdir()
    (user_dir / "mine.txt").write_text("hello")
    for _ in range(2):  # with a build, then without one
        result = tree.run("share", "--lan", "mine.txt", "--json", "x.json", cwd=user_dir)
        assert result.returncode == 0, result.stderr
        assert (tree.tmp / "pwg-cwd").read_text().strip() == str(user_dir)
        assert (tree.tmp / "pwg-args").read_text().split() == [
            "share", "--lan", "mine.txt", "--json", "x.json"]


def touch_source(tree):
    (tree.root / "src" / "main.cpp").write_text("int main() { return 0; }\n")


def add_source(tree):
    (tree.root / "src" / "new.cpp").write_text("\n")


def change_setup(tree):
    with open(tree.root / "scripts" / "setup", "a") as f:
        f.write("# a new package\n")


def lose_a_module(tree):
    (tree.build / "lib" / "parcelwing" / "addons" / "API.so").unlink()


def remove_the_program(tree):
    (tree.build / "bin" / "pwg").unlink()


@pytest.mark.parametrize("change", [touch_source, add_source, change_setup, lose_a_module,
                                    remove_the_program])
def test_a_later_run_skips_setup_and_cmake_until_something_changes(tree, change):
    assert tree.run("--version").returncode == 0
    assert "setup" in tree.called()

    result = tree.run("--version")
    assert result.returncode == 0
    assert tree.called() == [] and result.stderr == ""
    assert (tree.tmp / "pwg-args").read_text() == "--version\n"

    change(tree)
    tree.build_gives(NO_WORK)
    result = tree.run("--version")
    assert result.returncode == 0
    assert "cmake --build --preset dev --target pwg" in tree.called()
    assert tree.run("--version").returncode == 0 and tree.called() == []


def test_the_window_is_built_only_when_it_may_open(tree):
    display = {"DISPLAY": ":99"}
    assert tree.run("--cli", "--version", extra_env=display).returncode == 0
    assert "cmake --build --preset dev --target pwg" in tree.called()

    # A file on the command line is shared there, window or not.
    assert tree.run("report.pdf", extra_env=display).returncode == 0
    assert tree.called() == []

    assert tree.run(extra_env=display).returncode == 0
    assert "cmake --build --preset dev --target pwg-with-window" in tree.called()
    # What the window needs covers the command line too.
    assert tree.run("--cli", "--version", extra_env=display).returncode == 0
    assert tree.called() == []
