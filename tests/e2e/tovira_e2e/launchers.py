"""Recording desktop launchers and the executable search path the program gets.

The program's PATH is a folder of recording launchers followed by a folder of links
to every system tool except the launcher names, so that the real xdg-open or gio can
never be reached: with the launchers switched off, none is installed at all.
"""

import json
import os

from .wait import wait_until

LAUNCHER_NAMES = ("xdg-open", "gio", "gnome-open", "kde-open")
SYSTEM_BIN_DIRS = ("/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin")

_SCRIPT = """#!/usr/bin/python3 -I
import json, os, sys
def target(fd):
    try:
        return os.readlink(f"/proc/self/fd/{{fd}}")
    except OSError:
        return None
record = {{
    "program": os.path.basename(sys.argv[0]),
    "argv": sys.argv[1:],
    "cwd": os.getcwd(),
    "session_leader": os.getsid(0) == os.getpid(),
    "stdio": [target(0), target(1), target(2)],
}}
fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, (json.dumps(record) + "\\n").encode())
os.close(fd)
"""


def make_system_bin(folder):
    """A folder of links to the system's tools, leaving out the launchers."""
    os.makedirs(folder, exist_ok=True)
    seen_dirs = set()
    for directory in SYSTEM_BIN_DIRS:
        real = os.path.realpath(directory)
        if real in seen_dirs or not os.path.isdir(real):
            continue
        seen_dirs.add(real)
        for name in os.listdir(real):
            if name in LAUNCHER_NAMES:
                continue
            link = os.path.join(folder, name)
            source = os.path.join(real, name)
            if not os.path.lexists(link) and os.access(source, os.X_OK) \
                    and not os.path.isdir(source):
                os.symlink(source, link)
    return folder


class Launchers:
    """Recording launchers in a folder of their own, first on the program's PATH."""

    def __init__(self, folder, log_file, installed=LAUNCHER_NAMES):
        self.folder = folder
        self.log_file = log_file
        os.makedirs(folder, exist_ok=True)
        self.installed = tuple(installed or ())
        for name in self.installed:
            if name not in LAUNCHER_NAMES:
                raise ValueError(f"unknown launcher {name}")
            path = os.path.join(folder, name)
            with open(path, "w") as f:
                f.write(_SCRIPT.format(log=log_file))
            os.chmod(path, 0o755)

    def calls(self):
        """The recorded starts, oldest first: dicts with program, argv, cwd, ..."""
        try:
            with open(self.log_file, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_calls(self, count=1, timeout=10.0):
        def enough():
            found = self.calls()
            return found if len(found) >= count else None
        return wait_until(enough, timeout,
                          message=lambda: f"{count} launcher start(s); got {self.calls()}")
