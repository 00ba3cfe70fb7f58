"""What the start-up and hand-over benchmarks share: the e2e test world, the binaries,
process trees and their memory, and the summary of a series of runs.

The benchmarks run the real programs in the world of the end-to-end tests (namespaces,
loopback servers, Xvfb, private session bus with a tray host, recording launchers), so
they need what those tests need: root, unshare, and the tools of scripts/install-deps.
"""

import argparse
import datetime
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from tovira_e2e.dbus_peers import name_owner  # noqa: E402
from tovira_e2e.wait import wait_until  # noqa: E402
from tovira_e2e.world import World, WorldUnavailable, ensure_in_namespace  # noqa: E402,F401

PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
MIB = 1024 * 1024


def argument_parser(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default=os.environ.get("TOVIRA_BUILD", os.path.join(REPO, "build-bench")),
                        help="build folder holding bin/ (default: build-bench, or $TOVIRA_BUILD)")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    return parser


def binary(build, name):
    path = os.path.join(build, "bin", name)
    if not os.access(path, os.X_OK):
        sys.exit(f"{path} is not built: cmake --build {build} --target {name}")
    return path


def make_world(name, **options):
    """Enters fresh namespaces (re-executing the script once) and makes the world."""
    ensure_in_namespace()
    try:
        return World(name, **options)
    except WorldUnavailable as error:
        sys.exit(f"the benchmark world cannot be made: {error}")


def machine():
    with open("/proc/meminfo") as f:
        total_kib = int(f.readline().split()[1])
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    webkit = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libwebkit2gtk-4.1-0"],
                            capture_output=True, text=True).stdout.strip() or "unknown"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "nproc": os.cpu_count(),
        "cpu": model,
        "memory_gib": round(total_kib / 1024 / 1024, 1),
        "kernel": platform.release(),
        "webkitgtk": webkit,
        "load_average": [round(x, 1) for x in os.getloadavg()],
    }


def _cpu_times():
    with open("/proc/stat") as f:
        return [int(x) for x in f.readline().split()[1:]]


def print_machine(info):
    print(f"machine: {info['nproc']} CPUs ({info['cpu']}), {info['memory_gib']} GiB, "
          f"kernel {info['kernel']}, WebKitGTK {info['webkitgtk']}, {info['date']}, "
          f"load average {' '.join(str(x) for x in info['load_average'])}")
    info["cpu_times"] = _cpu_times()


def print_load(info):
    """The machine's load over the run: the figures of a busy machine, or of a virtual
    machine whose host takes its time (steal), are slower and noisier."""
    now = _cpu_times()
    spent = [b - a for a, b in zip(info["cpu_times"], now)]
    steal = spent[7] if len(spent) > 7 else 0
    busy = sum(spent[:3]) + sum(spent[5:8])
    info["steal_share"] = steal / busy if busy else 0.0
    print(f"load average at the end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}; "
          f"steal: {100 * info['steal_share']:.0f} % of the busy CPU time during the run")


# Process trees

def _parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses; the fields follow the last ")".
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def process_tree(root):
    """root and all its living descendants (the web engine's processes, bwrap, proxies)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        if os.path.exists(f"/proc/{pid}"):
            tree.append(pid)
            todo.extend(children.get(pid, ()))
    return tree


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm", "rb") as f:
            return int(f.read().split()[1]) * PAGE_SIZE
    except OSError:
        return 0


def _status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status", "rb") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rollup(pid):
    """The fields of /proc/<pid>/smaps_rollup, in bytes."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup", "rb") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == b"kB":
                    fields[parts[0].rstrip(b":").decode()] = int(parts[1]) * 1024
    except OSError:
        pass
    return fields


def pss_bytes(pid):
    return rollup(pid).get("Pss", 0)


def memory_files(pid):
    """The memory files (memfd) that the process holds open: {(device, inode): bytes
    allocated}. Their pages count in no process's RSS until a process maps and touches
    them, yet they are memory all the same."""
    found = {}
    folder = f"/proc/{pid}/fd"
    try:
        names = os.listdir(folder)
    except OSError:
        return found
    for name in names:
        path = os.path.join(folder, name)
        try:
            if not os.readlink(path).startswith("/memfd:"):
                continue
            info = os.stat(path)
        except OSError:
            continue
        found[(info.st_dev, info.st_ino)] = info.st_blocks * 512
    return found


def held_bytes(pids):
    """The memory that the processes hold: their anonymous and file-backed resident pages
    (RssAnon + RssFile) and, once each, the memory files they hold open. Mapped shared
    memory (RssShmem) is left out so that a memory file that is both open and mapped
    counts once."""
    total = 0
    files = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status", "rb") as f:
                for line in f:
                    if line.startswith((b"RssAnon:", b"RssFile:")):
                        total += int(line.split()[1]) * 1024
        except OSError:
            continue
        files.update(memory_files(pid))
    return total + sum(files.values())


def peak_rss_bytes(pid):
    """The process's peak resident size since start or since reset_peak_rss."""
    return _status_kib(pid, b"VmHWM:") * 1024


def reset_peak_rss(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def tree_memory(pids):
    """Sums over the given processes, in bytes, with each process: RSS; PSS, which shares
    each page among all the processes of the machine that map it, so that it moves when
    other programs mapping the same libraries start or end; and the anonymous memory
    (heaps, stacks, private copies), which is the processes' own."""
    each = []
    for pid in pids:
        fields = rollup(pid)
        each.append({"pid": pid, "name": command_name(pid), "rss": rss_bytes(pid), "pss": fields.get("Pss", 0),
                     "anon": fields.get("Anonymous", 0)})
    totals = {key: sum(p[key] for p in each) for key in ("rss", "pss", "anon")}
    return {**totals, "processes": each}


def start_process(argv, env, log_path, cwd):
    """Starts argv with its output in log_path; returns (process, start time on the
    wall clock, which is the clock the world's server stamps requests with)."""
    with open(log_path, "wb") as log:
        started = time.time()
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=cwd)
    return process, started


def stop_tree(process, timeout=10.0):
    """Ends a process and every descendant it left, and waits until all are gone."""
    pids = process_tree(process.pid)
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(5)
    for pid in pids[1:]:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_until(lambda: all(_gone(pid) for pid in pids), timeout,
               message="the benchmarked processes to end")


def _gone(pid):
    # Orphans are handed to the namespace's first process, which is this script: reap them.
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass
    return not os.path.exists(f"/proc/{pid}") or _is_zombie(pid)


def _is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return stat[stat.rindex(b")") + 2:].split()[0] == b"Z"
    except OSError:
        return True


def wait_bus_name_released(world, name, timeout=10.0):
    wait_until(lambda: name_owner(world.client, name) is None, timeout,
               message=f"the bus name {name} to be released")


# Figures

def median(values):
    return statistics.median(values) if values else float("nan")


def mib(value):
    return value / MIB


def verdict(value, limit):
    return "met" if value <= limit else "MISSED"


def write_json(path, data):
    if path:
        with open(path, "w") as f:
            json.dump(data, f, indent=2)
            f.write("\n")
