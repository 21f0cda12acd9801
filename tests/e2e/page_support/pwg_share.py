"""`pwg share` running in the background against the development service, read line by line."""

import subprocess
import threading
import time


class PwgShare:
    def __init__(self, binary, work_dir, env, *args, merge_stderr=True, stdin=subprocess.DEVNULL):
        """With merge_stderr false the error stream stays apart, readable from
        process.stderr once the share has ended. `stdin`: what the share reads."""
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            [str(binary), "--cli", "share", *args],
            cwd=work_dir, env=env, stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                # The progress bar redraws itself with carriage returns; keep each drawing.
                self.lines.extend(part for part in line.rstrip("\n").split("\r"))
                self._changed.notify_all()

    def wait_for_line(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"line not printed; output so far: {self.lines}")
                self._changed.wait(min(left, 0.2))

    def running(self):
        return self.process.poll() is None

    def finish(self, timeout=60):
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the share did not end; output so far: {self.lines}") from None
        self._reader.join(timeout=10)
        return self.process.returncode

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
