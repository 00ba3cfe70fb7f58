"""The program under test as a child process, with its output kept in files."""

import os
import resource
import signal
import subprocess

from .wait import holds_for, wait_until


# The signals that end a desktop program: a session's logout, kill, Ctrl+C in a terminal.
ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def _prepare_child():
    # The program aborts on start-up faults by design; those aborts need no core files.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # A desktop starts programs with these signals at their default dispositions and
    # unblocked; a shell's background job or a test runner may have passed on "ignore"
    # (which exec keeps), and the program must be seen handling them itself.
    for number in ENDING_SIGNALS:
        signal.signal(number, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


class Program:
    def __init__(self, argv, env, folder, name="tovira", cwd=None):
        self.argv = list(argv)
        self.env = dict(env)
        os.makedirs(folder, exist_ok=True)
        self.stdout_path = os.path.join(folder, f"{name}.stdout")
        self.stderr_path = os.path.join(folder, f"{name}.stderr")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, cwd=cwd or folder,
                                            preexec_fn=_prepare_child)
        self.pid = self.process.pid

    def alive(self):
        return self.process.poll() is None

    @property
    def returncode(self):
        """The exit status; minus the signal number when a signal ended it; None while alive."""
        return self.process.poll()

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def describe(self):
        status = "running" if self.alive() else f"ended with {describe_status(self.returncode)}"
        tail = self.stderr()[-3000:]
        return f"program {status}; stderr:\n{tail or '(empty)'}"

    def wait(self, timeout=15.0):
        """Waits for the process to end; returns its status."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program did not end within {timeout:g} s; "
                                 f"{self.describe()}") from None

    def signal(self, number):
        if self.alive():
            self.process.send_signal(number)

    def stop(self, grace=5.0):
        """SIGTERM, then SIGKILL after grace seconds; returns the status."""
        if not self.alive():
            return self.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(grace)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait(5)

    def expect_alive_for(self, seconds):
        holds_for(self.alive, seconds,
                  message=lambda: f"the program ended early; {self.describe()}")

    def wait_stderr(self, predicate, timeout=10.0):
        return wait_until(lambda: predicate(self.stderr()), timeout,
                          message=lambda: f"standard error to match; {self.describe()}")


def describe_status(status):
    if status is None:
        return "no status (still running)"
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"{name}"
    return f"exit status {status}"
