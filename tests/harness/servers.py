"""The servers on loopback: nginx as the distribution server, and our fault-injecting server."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path
from urllib.parse import unquote

from .paths import BASE_PATH
from .processes import stop_process, wait_until

SLOW_RATE = 1024 * 1024  # bytes per second of the distribution's "slow/" folder


class Nginx:
    """nginx on loopback over HTTPS, serving www_root at https://localhost:port/.

    Its config, pid file, logs and temp folders live under its own directory."""

    def __init__(self, www_root, port, cert, directory, extra_locations="", http_extra=""):
        self.port = port
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        for sub in ("logs", "tmp"):
            (self.dir / sub).mkdir(exist_ok=True)
        self.access_log = self.dir / "logs" / "access.log"
        self.access_log.write_text("")
        key, crt = cert
        conf = self.dir / "nginx.conf"
        # Started as root, nginx's workers would run as "nobody", who cannot read a checkout that
        # lies below a folder only its owner may enter (a clone in a mktemp -d folder): they keep
        # the user that starts them.
        worker_user = "user root;" if os.geteuid() == 0 else ""
        conf.write_text(f"""
{worker_user}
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
    {http_extra}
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


class DistServer:
    """The distribution server as the launcher sees it: nginx serving BASE_PATH over HTTPS."""

    def __init__(self, nginx, www):
        self.nginx = nginx
        self.www = www
        self.root = www / BASE_PATH.strip("/")
        self.base_url = f"https://localhost:{nginx.port}{BASE_PATH}"

    def reset(self):
        if self.root.exists():
            shutil.rmtree(self.root)
        self.root.mkdir(parents=True)
        self.nginx.access_log.write_text("")

    def put(self, path, data):
        target = self.root / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return target

    def write_manifest(self, text):
        self.put("manifest.txt", text.encode("utf-8") if isinstance(text, str) else text)

    def publish(self, files):
        """Serves files (path -> bytes) and a manifest.txt that lists each with its size."""
        lines = []
        for path, data in files.items():
            self.put(path, data)
            lines.append(f"{path}|{len(data)}")
        self.write_manifest("\n".join(lines) + "\n")

    def requests(self):
        return self.nginx.requests()

    def fetched_paths(self):
        """Paths below BASE_PATH fetched with status 200, in order (manifest.txt included)."""
        return [target[len(BASE_PATH):] for method, target, status in self.requests()
                if status == 200 and target.startswith(BASE_PATH)]

    def stop(self):
        self.nginx.stop()


def distribution_server(www, port, cert, directory):
    """nginx as the launcher's distribution server; files under "slow/" trickle at SLOW_RATE, so
    that a test can act while a download is under way, and every file under "unavailable/" gets a 503."""
    www.mkdir(parents=True, exist_ok=True)
    slow = (f"location {BASE_PATH}slow/ {{ limit_rate {SLOW_RATE}; }}\n"
            # A server that stays overloaded, for the retries of the real launcher.
            f"        location {BASE_PATH}unavailable/ {{ return 503; }}")
    return DistServer(Nginx(www, port, cert, directory, extra_locations=slow), www)


class CachingEdge(Nginx):
    """nginx as a CDN's edge: HTTPS on its own port, every request below BASE_PATH passed to the
    origin and its response kept in a cache of the edge's own (proxy_cache) for as long as the
    origin's Cache-Control (or Expires) allows; a response the origin says nothing about is kept for
    default_ttl, as a CDN's default time to live keeps it. "slow/" trickles to the player at
    SLOW_RATE, so that a test can act while a download is under way. The access log adds the
    cache's verdict per request (HIT, MISS, EXPIRED, REVALIDATED...)."""

    def __init__(self, origin_port, port, cert, directory, default_ttl="10m"):
        directory = Path(directory)
        cache = directory / "cache"
        shutil.rmtree(cache, ignore_errors=True)
        cache.mkdir(parents=True)
        http_extra = f"""
    proxy_cache_path {cache} levels=1:2 keys_zone=edge:4m max_size=2g inactive=1d use_temp_path=off;
    log_format edge '$request_method "$request_uri" $status $body_bytes_sent "$http_user_agent" $upstream_cache_status';"""
        upstream = f"proxy_pass https://127.0.0.1:{origin_port};"
        locations = f"""
        access_log {directory / "logs" / "access.log"} edge;
        proxy_cache edge;
        proxy_cache_valid 200 {default_ttl};
        proxy_cache_revalidate on;
        proxy_cache_lock on;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        location {BASE_PATH} {{ {upstream} }}
        location {BASE_PATH}slow/ {{ {upstream} limit_rate {SLOW_RATE}; }}"""
        super().__init__(directory / "empty-root", port, cert, directory, extra_locations=locations,
                         http_extra=http_extra)

    def cache_verdicts(self):
        """(target, status, cache verdict) per request, in order."""
        rows = []
        for line in self.access_log.read_text().splitlines():
            _, rest = line.split(" ", 1)
            target, rest = rest[1:].split('" ', 1)
            rows.append((target, int(rest.split(" ")[0]), rest.rsplit(" ", 1)[1]))
        return rows


def fetched_file_paths(dist):
    """The paths the launcher fetched (status 200), percent- and nginx-escapes decoded."""
    def decode(target):
        raw = re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), target.encode("latin-1", "replace"))
        return unquote(raw.decode("utf-8", "replace"))
    return [decode(p) for p in dist.fetched_paths()]


def manifest_for(files):
    return "".join(f"{path}|{len(data)}\n" for path, data in files.items())


class FaultServer:
    """fault_server.py on a free loopback port; faults are set per test."""

    def __init__(self, directory, cert):
        self.dir = Path(directory)
        self.root = self.dir / "www"
        self.root.mkdir(parents=True, exist_ok=True)
        self.log = self.dir / "requests.jsonl"
        self.faults_file = self.dir / "faults.json"
        self.faults_file.write_text("{}")
        self.cert = cert
        self.port = 0
        self._start()
        self.base_url = self.url(BASE_PATH)

    def _start(self):
        port_file = self.dir / "port"
        port_file.unlink(missing_ok=True)
        key, crt = self.cert
        # ThreadingHTTPServer binds with SO_REUSEADDR, so a server that comes back gets its port again.
        self.proc = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve().parent / "fault_server.py"), "--cert", str(crt),
             "--key", str(key), "--root", str(self.root), "--port-file", str(port_file), "--log", str(self.log),
             "--faults", str(self.faults_file), "--port", str(self.port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.port = int(wait_until(lambda: port_file.exists() and port_file.read_text(), 15,
                                   what="fault server port"))

    def vanish(self):
        """Gone: the process ends, and connections to its port are refused until come_back()."""
        stop_process(self.proc)

    def come_back(self):
        self._start()

    def url(self, path):
        return f"https://localhost:{self.port}/{path.lstrip('/')}"

    def set_faults(self, faults):
        """{relative path below BASE_PATH: fault}"""
        self.faults_file.write_text(json.dumps({BASE_PATH + k: v for k, v in faults.items()}))

    def put(self, path, data):
        target = self.root / BASE_PATH.strip("/") / path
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
        stop_process(self.proc)
