"""The Wine test environment: a private prefix under the build directory, a test certificate
authority trusted only by that prefix, Xvfb displays, a persistent wineserver, nginx on loopback.

Used as a module by the system tests and the demo, and as a command:
    testenv.py run -- CMD...   runs CMD with the Wine environment and an Xvfb display
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORVEX_BUILD_DIR", ROOT / "build"))
ENV_DIR = BUILD / "test-env"
PREFIX = ENV_DIR / "prefix"
HOME = ENV_DIR / "home"
PKI = ENV_DIR / "pki"
LAUNCHER = BUILD / "Orvex-Launcher.exe"
SUPPORT = BUILD / "support"
BASE_PATH = "/downloads/Orvex/"


def _built_in_port():
    """The loopback port the built launcher talks to, read from the build's ORVEX_BASE_URL."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("ORVEX_BASE_URL:"):
                match = re.match(r"https://localhost:(\d+)/", line.split("=", 1)[1])
                if match:
                    return int(match.group(1))
    return int(os.environ.get("ORVEX_TEST_PORT", "47443"))


TEST_PORT = _built_in_port()


def wine_env(display=None, prefix=PREFIX, home=HOME):
    env = dict(os.environ)
    env.update({
        "HOME": str(home),
        "WINEPREFIX": str(prefix),
        "WINEARCH": "win64",
        "WINEDEBUG": "-all",
        # No host menu entries, and no Mono / Gecko installers at boot.
        "WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree=d;mshtml=d",
        "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_DATA_HOME": str(home / ".local" / "share"),
    })
    if display:
        env["DISPLAY"] = display
    else:
        env.pop("DISPLAY", None)
    return env


def run_checked(cmd, env=None, timeout=120, **kw):
    return subprocess.run(cmd, env=env, timeout=timeout, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


# ---- certificates -------------------------------------------------------------------------

def _openssl(*args):
    run_checked(["openssl", *args], timeout=60)


def make_ca(directory, name):
    """A self-signed certificate authority: directory/name.key, directory/name.crt."""
    directory.mkdir(parents=True, exist_ok=True)
    key, crt = directory / f"{name}.key", directory / f"{name}.crt"
    if not crt.exists():
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(crt),
                 "-days", "3650", "-subj", f"/CN=Orvex Test {name}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, crt


def make_server_cert(directory, name, ca_name, host):
    """A server certificate for host, signed by ca_name: directory/name.key, directory/name.crt."""
    ca_key, ca_crt = make_ca(directory, ca_name)
    key, csr, crt = directory / f"{name}.key", directory / f"{name}.csr", directory / f"{name}.crt"
    if not crt.exists():
        ext = directory / f"{name}.ext"
        ext.write_text(f"subjectAltName=DNS:{host}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={host}")
        _openssl("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key), "-CAcreateserial",
                 "-out", str(crt), "-days", "3650", "-extfile", str(ext))
    return key, crt


def certificates():
    """The test PKI: the trusted CA's localhost certificate, plus two that must be refused."""
    return {
        "trusted": make_server_cert(PKI, "localhost", "ca", "localhost"),
        "unknown_ca": make_server_cert(PKI, "stranger", "stranger-ca", "localhost"),
        "wrong_host": make_server_cert(PKI, "otherhost", "ca", "other.example"),
        "ca_crt": PKI / "ca.crt",
    }


# ---- the Wine prefix --------------------------------------------------------------------------

def reg_add(env, key, name, kind, data):
    run_checked(["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f"], env=env, timeout=60)


def set_dpi(dpi, prefix=PREFIX, home=HOME):
    """Display resolution for processes started after this call."""
    reg_add(wine_env(prefix=prefix, home=home), r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", dpi)


def ensure_prefix(prefix=PREFIX, home=HOME, font_replacement=True):
    """Boots the private prefix once and prepares it: the test CA in LocalMachine ROOT, and
    "Segoe UI" replaced by DejaVu Sans for deterministic text."""
    stamp = prefix / ".orvex-ready"
    if stamp.exists():
        return
    home.mkdir(parents=True, exist_ok=True)
    env = wine_env(prefix=prefix, home=home)
    run_checked(["wineboot", "-i"], env=env, timeout=300)
    run_checked(["wineserver", "-w"], env=env, timeout=300)
    certs = certificates()
    installer = SUPPORT / "install_root_cert.exe"
    run_checked(["wine", str(installer), str(certs["ca_crt"])], env=env, timeout=120)
    if font_replacement:
        reg_add(env, r"HKCU\Software\Wine\Fonts\Replacements", "Segoe UI", "REG_SZ", "DejaVu Sans")
    reg_add(env, r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", 96)
    run_checked(["wineserver", "-w"], env=env, timeout=120)
    stamp.write_text("ready\n")


def windows_path(path):
    """The Z: drive path Wine gives a host path."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def prefix_path(windows, prefix=PREFIX):
    """The host path of a C: path inside the prefix, e.g. C:\\users\\root\\Desktop."""
    assert windows[:2].upper() == "C:"
    return prefix / "drive_c" / windows[3:].replace("\\", "/")


def user_dir(prefix=PREFIX):
    """The prefix's user profile folder (C:\\users\\<name>)."""
    users = prefix / "drive_c" / "users"
    for entry in sorted(users.iterdir()):
        if entry.name not in ("Public",) and entry.is_dir():
            return entry
    raise RuntimeError("no user profile in the prefix")


# ---- processes --------------------------------------------------------------------------------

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


def windows_program_pids(paths):
    """PIDs of the Wine processes running one of the given Windows program paths (compared
    without case). Wine shows the program's exact path as the process's first argument."""
    wanted = {path.lower() for path in paths}
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode(errors="replace").lower()
        except OSError:
            continue
        if argv0.replace("\\\\", "\\") in wanted:
            found.append(int(entry.name))
    return found


def stop_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


class Xvfb:
    """An X server on a free display number, 1920x1080 unless told otherwise."""

    def __init__(self, width=1920, height=1080):
        self.number = self._free_display()
        self.display = f":{self.number}"
        self.proc = subprocess.Popen(
            ["Xvfb", self.display, "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: Path(f"/tmp/.X11-unix/X{self.number}").exists(), 20, what="Xvfb socket")

    @staticmethod
    def _free_display():
        for n in range(90, 400):
            if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
                return n
        raise RuntimeError("no free X display number")

    def stop(self):
        stop_process(self.proc)


class WineServer:
    """One persistent wineserver for a session, so every Wine process starts warm."""

    def __init__(self, env):
        self.env = env
        self.proc = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        # Wine's background services (services.exe, rpcss.exe, the desktop's explorer.exe)
        # are started by the first Wine process and inherit its standard handles. Start them here,
        # detached, so that no later test process leaves them holding its output pipe: ctest and
        # subprocess would otherwise wait for that pipe to close for ever.
        # rundll32 makes a window, which brings up the desktop process; COM users need rpcss.
        for primer in (["net", "start", "rpcss"], ["rundll32.exe", "user32.dll,GetDesktopWindow"]):
            subprocess.run(["wine", *primer], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        stop_process(self.proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx on loopback over HTTPS, serving www_root at https://localhost:port/.

    Its config, pid file, logs and temp folders live under its own directory."""

    def __init__(self, www_root, port, cert, directory, extra_locations=""):
        self.port = port
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        for sub in ("logs", "tmp"):
            (self.dir / sub).mkdir(exist_ok=True)
        self.access_log = self.dir / "logs" / "access.log"
        self.access_log.write_text("")
        key, crt = cert
        conf = self.dir / "nginx.conf"
        conf.write_text(f"""
worker_processes 1;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
    types {{ application/octet-stream bin; text/plain txt; }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 30;
    client_body_temp_path {self.dir}/tmp/body;
    proxy_temp_path {self.dir}/tmp/proxy;
    fastcgi_temp_path {self.dir}/tmp/fastcgi;
    uwsgi_temp_path {self.dir}/tmp/uwsgi;
    scgi_temp_path {self.dir}/tmp/scgi;
    log_format orvex '$request_method "$request_uri" $status $body_bytes_sent "$http_user_agent"';
    access_log {self.access_log} orvex;
    server {{
        listen 127.0.0.1:{port} ssl;
        server_name localhost;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        root {Path(www_root).resolve()};
        {extra_locations}
    }}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-c", str(conf), "-p", str(self.dir)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        wait_until(self._listening, 15, what=f"nginx on port {port}")

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError("nginx exited: " + self.proc.stderr.read().decode(errors="replace"))
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def requests(self):
        """The access log as (method, target, status) tuples, in order."""
        rows = []
        for line in self.access_log.read_text().splitlines():
            method, rest = line.split(" ", 1)
            target, rest = rest[1:].split('" ', 1)
            rows.append((method, target, int(rest.split(" ")[0])))
        return rows

    def stop(self):
        stop_process(self.proc)


def main(argv):
    if len(argv) >= 2 and argv[0] == "run" and argv[1] == "--":
        ensure_prefix()
        xvfb = Xvfb()
        env = wine_env(display=xvfb.display)
        server = WineServer(env)
        try:
            return subprocess.run(argv[2:], env=env).returncode
        finally:
            server.stop()
            xvfb.stop()
    if argv == ["prepare"]:
        ensure_prefix()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
