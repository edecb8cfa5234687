"""Fixtures of the engine's system tests: a Wine session, nginx and the fault server on loopback,
and a runner for build/support/engine_probe.exe."""
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import testenv  # noqa: E402

PROBE = testenv.SUPPORT / "engine_probe.exe"
WORK = testenv.BUILD / "engine-tests"


class WineSession:
    def __init__(self):
        testenv.ensure_prefix()
        self.env = testenv.wine_env()
        self.server = testenv.WineServer(self.env)
        # The first Wine process starts Wine's services, which inherit its output handles; with
        # /dev/null there they cannot keep a later probe's output pipe open.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)

    def probe(self, *args, timeout=120):
        done = subprocess.run(["wine", str(PROBE), *map(str, args)], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
        lines = [line for line in done.stdout.decode("utf-8").splitlines() if line.startswith("{")]
        assert lines, f"engine_probe printed nothing (exit {done.returncode})"
        return json.loads(lines[-1])

    def start_probe(self, *args):
        return subprocess.Popen(["wine", str(PROBE), *map(str, args)], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)

    def stop(self):
        self.server.stop()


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

    def url(self, path):
        return f"https://localhost:{self.port}/{path.lstrip('/')}"

    def set_faults(self, faults):
        self.faults_file.write_text(json.dumps(faults))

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


def publish(root, files):
    """Writes {relative path: bytes} under root and returns a manifest text listing them."""
    lines = []
    for relative, data in files.items():
        target = Path(root) / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        lines.append(f"{relative}|{len(data)}")
    return "\n".join(lines) + "\n"


def fresh_dir(name):
    path = WORK / name
    if path.exists():
        shutil.rmtree(path)
    path.mkdir(parents=True)
    return path


def files_under(path):
    """Every file below path as {relative posix path: bytes}."""
    base = Path(path)
    return {p.relative_to(base).as_posix(): p.read_bytes() for p in sorted(base.rglob("*")) if p.is_file()}


@pytest.fixture(scope="session")
def wine():
    session = WineSession()
    yield session
    session.stop()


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


@pytest.fixture(scope="session")
def engine_nginx(certs):
    """nginx serving build/engine-tests/nginx-www at https://localhost:<port>/."""
    directory = fresh_dir("nginx")
    www = directory / "www"
    www.mkdir()
    server = testenv.Nginx(www, testenv.free_port(), certs["trusted"], directory / "run")
    server.www = www
    yield server
    server.stop()
