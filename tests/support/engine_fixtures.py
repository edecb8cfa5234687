"""Fixtures of the engine's system tests, beside the shared ones of tests/system/conftest.py:
the fault server on loopback, and a runner for build/support/engine_probe.exe."""
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import testenv  # noqa: E402

PROBE = testenv.SUPPORT / "engine_probe.exe"
WORK = testenv.BUILD / "engine-tests"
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
        done = subprocess.run(self._command(args), env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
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
        return self("fetch", url, "file", testenv.windows_path(path))

    def fetch_memory(self, url):
        return self("fetch", url, "memory")

    def run(self, base_url, install_dir, log_dir, mode="install"):
        return self("run", base_url, testenv.windows_path(install_dir), mode, "--tmp",
                    testenv.windows_path(log_dir) + "\\")


class FaultServer:
    """tests/support/fault_server.py on a free loopback port; faults are set per test."""

    def __init__(self, directory, cert):
        self.dir = Path(directory)
        self.root = self.dir / "www"
        self.root.mkdir(parents=True, exist_ok=True)
        self.log = self.dir / "requests.jsonl"
        self.faults_file = self.dir / "faults.json"
        self.faults_file.write_text("{}")
        port_file = self.dir / "port"
        port_file.unlink(missing_ok=True)
        key, crt = cert
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve().parent / "fault_server.py"), "--cert", str(crt),
             "--key", str(key), "--root", str(self.root), "--port-file", str(port_file), "--log", str(self.log),
             "--faults", str(self.faults_file)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.port = int(testenv.wait_until(lambda: port_file.exists() and port_file.read_text(), 15,
                                           what="fault server port"))
        self.base_url = self.url(testenv.BASE_PATH)

    def url(self, path):
        return f"https://localhost:{self.port}/{path.lstrip('/')}"

    def set_faults(self, faults):
        """{relative path below BASE_PATH: fault}"""
        self.faults_file.write_text(json.dumps({testenv.BASE_PATH + k: v for k, v in faults.items()}))

    def put(self, path, data):
        target = self.root / testenv.BASE_PATH.strip("/") / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)

    def publish(self, files, manifest=None):
        for path, data in files.items():
            self.put(path, data)
        self.put("manifest.txt", (manifest or manifest_for(files)).encode("utf-8"))

    def reset(self):
        self.set_faults({})
        self.log.write_text("")
        shutil.rmtree(self.root)
        self.root.mkdir()

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line]

    def stop(self):
        testenv.stop_process(self.proc)


def manifest_for(files):
    return "".join(f"{path}|{len(data)}\n" for path, data in files.items())


def fresh_dir(name):
    path = WORK / re.sub(r"[^\w.-]", "_", name)
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def files_under(path):
    """Every file below path as {relative posix path: bytes}."""
    base = Path(path)
    return {p.relative_to(base).as_posix(): p.read_bytes() for p in sorted(base.rglob("*")) if p.is_file()}


def log_lines(log_dir):
    """The run log's lines without their "[hh:mm:ss] " stamps (which are checked on the way)."""
    data = (Path(log_dir) / "Orvex-Launcher.log").read_bytes()
    assert data.startswith(b"\xef\xbb\xbf")
    lines = data[3:].split(b"\r\n")
    assert lines[-1] == b""
    out = []
    for line in lines[:-1]:
        assert re.match(rb"^\[\d\d:\d\d:\d\d\] ", line), line
        out.append(line[11:].decode("utf-8"))
    return out


@pytest.fixture(scope="session")
def probe(wine):
    return Probe(wine.env)


@pytest.fixture(scope="session")
def certs():
    return testenv.certificates()


@pytest.fixture(scope="session")
def fault_server_session(certs):
    server = FaultServer(fresh_dir("fault-server"), certs["trusted"])
    yield server
    server.stop()


@pytest.fixture
def fault_server(fault_server_session):
    fault_server_session.reset()
    return fault_server_session


@pytest.fixture
def work_dir(request):
    """An empty directory of this test's own under build/engine-tests."""
    return fresh_dir(request.node.name)
