"""Running the install engine on its own: build/support/engine_probe.exe under Wine, and the files
and run log it leaves."""
import json
import re
import shutil
import subprocess
from pathlib import Path

from .paths import BUILD, SUPPORT
from .processes import run_captured
from .wine import windows_path

PROBE = SUPPORT / "engine_probe.exe"
WORK = BUILD / "engine-tests"
PATTERN = bytes(range(251))  # what the fault server's generated bodies repeat


def pattern_bytes(size):
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


class Probe:
    """engine_probe.exe under the session's Wine."""

    def __init__(self, env):
        self.env = env

    def _command(self, args):
        return ["wine", str(PROBE), *map(str, args)]

    def __call__(self, *args, timeout=180):
        done = run_captured(self._command(args), env=self.env, timeout=timeout)
        return self.parse(done.stdout, done.returncode, done.stderr)

    def start(self, *args):
        return subprocess.Popen(self._command(args), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    @staticmethod
    def parse(stdout, returncode, stderr=b""):
        lines = [line for line in stdout.decode("utf-8").splitlines() if line.startswith("{")]
        assert lines, f"engine_probe printed nothing (exit {returncode}): {stderr.decode(errors='replace')[-2000:]}"
        return json.loads(lines[-1])

    def fetch_file(self, url, path):
        return self("fetch", url, "file", windows_path(path))

    def fetch_memory(self, url):
        return self("fetch", url, "memory")

    def run(self, base_url, install_dir, log_dir, mode="install", verify=False):
        return self(*self.run_args(base_url, install_dir, log_dir, mode, verify))

    @staticmethod
    def run_args(base_url, install_dir, log_dir, mode="install", verify=False):
        return ["run", base_url, windows_path(install_dir), mode, "--tmp", windows_path(log_dir) + "\\",
                *(["--verify"] if verify else [])]


def fresh_dir(name):
    """An empty directory of that name (made safe for a file name) under build/engine-tests."""
    path = WORK / re.sub(r"[^\w.-]", "_", name)
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


RECORD = "Orvex-Launcher.state"  # the launcher's install record, beside the client's files


def files_under(path, record=False):
    """Every file below path as {relative posix path: bytes}; the install record at its top only
    when record is true (the record tests read it on their own)."""
    base = Path(path)
    return {p.relative_to(base).as_posix(): p.read_bytes() for p in sorted(base.rglob("*"))
            if p.is_file() and (record or p.relative_to(base).as_posix() != RECORD)}


def log_lines(log_dir):
    """The run log's lines without their "[hh:mm:ss] " stamps (which are checked on the way)."""
    data = (Path(log_dir) / "Orvex-Launcher.log").read_bytes()
    assert data.startswith(b"\xef\xbb\xbf")
    return _stamped_lines(data[3:])


class EngineRuns:
    """Successive runs of the engine probe on one install folder, each with a log of its own: a
    call returns the probe's result and the run's log lines after the first."""

    def __init__(self, probe, base_url, work_dir):
        self.probe, self.base_url, self.work_dir = probe, base_url, work_dir
        self.install_dir = work_dir / "game"
        self.count = 0

    def log_dir(self):
        self.count += 1
        logs = self.work_dir / f"logs{self.count}"
        logs.mkdir()
        return logs

    def __call__(self, verify=False):
        logs = self.log_dir()
        result = self.probe.run(self.base_url, self.install_dir, logs, verify=verify)
        return result, log_lines(logs)[1:]


def _stamped_lines(data):
    lines = data.split(b"\r\n")
    assert lines[-1] == b""
    out = []
    for line in lines[:-1]:
        assert re.match(rb"^\[\d\d:\d\d:\d\d\] ", line), line
        out.append(line[11:].decode("utf-8"))
    return out


class LauncherLog:
    """The log the launchers of a Wine session write (%TEMP%\\Orvex-Launcher.log, shared by all of
    them): lines() gives those written since the last mark()."""

    def __init__(self, path):
        self.path = Path(path)
        self.offset = 0
        self.mark()

    def _size(self):
        return self.path.stat().st_size if self.path.exists() else 0

    def mark(self):
        self.offset = self._size()

    def lines(self):
        data = self.path.read_bytes()[self.offset:] if self.path.exists() else b""
        if data.startswith(b"\xef\xbb\xbf"):
            data = data[3:]
        return _stamped_lines(data)
