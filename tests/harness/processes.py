"""Processes the harness starts, and bounded waits for what can be observed of them."""
import os
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path


def run_checked(cmd, env=None, timeout=120, **kw):
    return subprocess.run(cmd, env=env, timeout=timeout, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


def run_captured(cmd, env=None, timeout=60):
    """Runs cmd to its end with its output in files, not pipes: a Wine process may start one of
    Wine's own services (the desktop, after it has shut down) that inherits its output handles
    and would hold a pipe open long after cmd has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=timeout)
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(cmd, done.returncode, out.read(), err.read())


def stop_process(proc, timeout=10):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(timeout=timeout)


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """The first true value of predicate(), polled within a bounded time."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def wait_for(fetch, predicate, timeout, interval=0.2, what="condition"):
    """The first value of fetch() that satisfies predicate, polled within a bounded time."""
    found = []

    def check():
        value = fetch()
        if predicate(value):
            found.append(value)
            return True
        return False
    wait_until(check, timeout, interval=interval, what=what)
    return found[0]


def windows_program_pids(paths, prefix):
    """PIDs of the Wine processes of the Wine prefix prefix running one of the given Windows program
    paths (compared without case). Wine shows the program's exact path as the process's first
    argument; the same path runs in other prefixes too (the demo's, another checkout's test run),
    so a process counts only when its WINEPREFIX is this one."""
    wanted = {path.lower() for path in paths}
    prefix = os.path.realpath(prefix)
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace").lower()
            if argv0.replace("\\\\", "\\") not in wanted:
                continue
            environ = (entry / "environ").read_bytes().split(b"\0")
        except OSError:
            continue
        own = [v[len(b"WINEPREFIX="):].decode(errors="replace") for v in environ if v.startswith(b"WINEPREFIX=")]
        if own and os.path.realpath(own[0]) == prefix:
            found.append(int(entry.name))
    return found


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
