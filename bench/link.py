"""A link like a player's between the launcher and its distribution server, for benchmarks.

Two network namespaces of this process's own, one for the server and one for the client, each
with a tap device; the taps are joined by a vde_switch hub and a wirefilter that delays each
direction by half the round trip, and a tbf qdisc on both taps caps the rate each way. nginx runs
in the server namespace on the port built into the launcher. The client side has a Wine prefix of
its own whose wineserver starts inside the client namespace (Wine makes the programs' sockets in
the wineserver), with an Xvfb there too. Every client command runs in a private mount namespace
whose /etc/hosts points `localhost` at the server's address, since the test certificate names
`localhost`; curl is told the same with --resolve, as it never asks the hosts file for localhost.

    with player_link(rtt_ms=20, rate_mbit=100) as link:
        link.dist / "file.bin"                  # served at link.base_url + "file.bin"
        link.run(link.wine("C:\\\\path\\\\program.exe", "arg"))
        link.run(link.curl(link.base_url + "file.bin", "-o", "/dev/null"))
        link.requests()                         # nginx's log: which connection served what

Nothing of the machine's own network changes, and no traffic leaves the two namespaces: their
only devices are the taps and their own loopback. Every process started here is ended by its PID
and both namespaces are deleted on the way out, also when the benchmark fails or is terminated.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import harness

# RFC 2544's range for network benchmarks: addresses no real network uses, only ever inside the
# two namespaces made here.
SERVER_ADDRESS = "198.18.0.1"
CLIENT_ADDRESS = "198.18.0.2"
NETNS_PREFIX = "orvex-link-"
WORK = harness.BUILD / "bench-link"
LOG_FORMAT = '$connection $connection_requests $request_method "$request_uri" $status $body_bytes_sent'


def _ip(*args):
    harness.run_checked(["ip", *args], timeout=30)


def _namespace_pids(name):
    done = subprocess.run(["ip", "netns", "pids", name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30)
    return [int(p) for p in done.stdout.split()]


def _end_namespace(name):
    """Ends whatever still runs in the namespace, by PID, and deletes it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = _namespace_pids(name)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 5
        while pids and _namespace_pids(name) and time.monotonic() < deadline:
            time.sleep(0.05)
    subprocess.run(["ip", "netns", "delete", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def _remove_stale_namespaces():
    """Namespaces left by a link whose process was killed outright (its cleanup never ran)."""
    listing = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, timeout=30).stdout.decode()
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(NETNS_PREFIX):
            continue
        owner = name.rsplit("-", 1)[-1]
        if owner.isdigit() and not Path(f"/proc/{owner}").exists():
            _end_namespace(name)


class Link:
    """The running link; see the module's text."""

    def __init__(self, rtt_ms, rate_mbit, port, directory):
        self.rtt_ms = rtt_ms
        self.rate_mbit = rate_mbit
        self.port = port
        self.dir = Path(directory)
        owner = os.getpid()
        self.server_ns = f"{NETNS_PREFIX}srv-{owner}"
        self.client_ns = f"{NETNS_PREFIX}cli-{owner}"
        self.docroot = self.dir / "www"
        self.dist = self.docroot / harness.BASE_PATH.strip("/")
        self.base_url = f"https://localhost:{port}{harness.BASE_PATH}"
        self.prefix = self.dir / "prefix"
        self.home = self.dir / "home"
        self.hosts = self.dir / "hosts"
        self.access_log = self.dir / "nginx" / "access.log"
        self.ca = harness.certificates()["ca_crt"]
        self.wine_env = None
        self.display = None
        self._procs = []      # what this link started, ended in reverse order
        self._namespaces = []

    # ---- commands on the client side ----------------------------------------------------------

    def client(self, argv):
        """argv as a command that runs in the client namespace, in a mount namespace of its own
        whose /etc/hosts names the server's address `localhost`."""
        return ["nsenter", f"--net=/run/netns/{self.client_ns}", "unshare", "--mount", "--propagation", "private",
                "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(self.hosts), *map(str, argv)]

    def wine(self, program, *args):
        """A Windows program run by the client's Wine (use with wine_env)."""
        return self.client(["wine", str(program), *map(str, args)])

    def curl(self, *args):
        """curl in the client namespace, trusting the test CA, with `localhost` at the server."""
        return self.client(["curl", "--silent", "--show-error", "--fail", "--cacert", str(self.ca),
                            "--resolve", f"localhost:{self.port}:{SERVER_ADDRESS}", *map(str, args)])

    def start(self, argv, env=None, **kw):
        """Popen of a command made with client()/wine()/curl(); ended with the link if still running."""
        kw.setdefault("stdin", subprocess.DEVNULL)
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, env=env or self.wine_env, start_new_session=True, **kw)
        self._procs.append(proc)
        return proc

    def run(self, argv, env=None, timeout=900):
        """Runs a client command to its end; CompletedProcess with its output as bytes. The output
        goes through files: a Wine program may start one of Wine's services, which inherits its
        handles and would hold a pipe open long after the program has ended."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = self.start(argv, env=env, stdout=out, stderr=err)
            try:
                proc.wait(timeout=timeout)
            finally:
                harness.stop_process(proc)
                self._procs.remove(proc)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(argv, proc.returncode, out.read(), err.read())

    # ---- what the server saw ------------------------------------------------------------------

    def requests(self):
        """nginx's log since the last clear_log(): dicts with connection (nginx's serial number of
        the TCP connection), number (the request's place on it), method, target, status, bytes."""
        rows = []
        for line in self.access_log.read_text().splitlines():
            connection, number, method, rest = line.split(" ", 3)
            target, rest = rest[1:].split('" ', 1)
            status, sent = rest.split()
            rows.append({"connection": int(connection), "number": int(number), "method": method,
                         "target": target, "status": int(status), "bytes": int(sent)})
        return rows

    def clear_log(self):
        self.access_log.write_text("")

    def client_rx_bytes(self):
        """Bytes the client's tap has received so far: what crossed the wire towards the player,
        TLS and TCP/IP framing included."""
        out = subprocess.run(["ip", "netns", "exec", self.client_ns, "cat",
                              "/sys/class/net/orvex-cli/statistics/rx_bytes"], capture_output=True, timeout=30)
        return int(out.stdout)

    def stop_server(self):
        """The server gone: nginx ends (its connections with it); connections are refused until
        start_server()."""
        harness.stop_process(self._nginx)
        self._procs.remove(self._nginx)

    def start_server(self):
        self._start_nginx(clear=False)

    def connect_ms(self, samples=5):
        """Median TCP connect time to nginx from the client side (one round trip), ms."""
        times = []
        for _ in range(samples):
            out = self.run(self.curl("--output", "/dev/null", "--write-out", "%{time_connect}",
                                     self.base_url), env=dict(os.environ), timeout=60)
            times.append(float(out.stdout.decode()) * 1000)
        return sorted(times)[len(times) // 2]

    # ---- setting up and ending ----------------------------------------------------------------

    def _popen_in(self, namespace, argv, log, **kw):
        with open(self.dir / log, "wb") as out:
            proc = subprocess.Popen(["nsenter", f"--net=/run/netns/{namespace}", *argv], stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True, **kw)
        self._procs.append(proc)
        return proc

    def _make_namespaces(self):
        _remove_stale_namespaces()
        for name, tap, address in ((self.server_ns, "orvex-srv", SERVER_ADDRESS),
                                   (self.client_ns, "orvex-cli", CLIENT_ADDRESS)):
            _ip("netns", "add", name)
            self._namespaces.append(name)
            _ip("-n", name, "link", "set", "lo", "up")
            _ip("-n", name, "tuntap", "add", "mode", "tap", "name", tap)
            _ip("-n", name, "addr", "add", f"{address}/30", "dev", tap)
            _ip("-n", name, "link", "set", tap, "up")
            # The rate, each way: a tap's egress is what leaves its namespace for the wire.
            harness.run_checked(["ip", "netns", "exec", name, "tc", "qdisc", "add", "dev", tap, "root", "tbf",
                                 "rate", f"{self.rate_mbit}mbit", "burst", "64kb", "latency", "50ms"], timeout=30)

    def _join_taps(self):
        switch = self.dir / "switch"
        shutil.rmtree(switch, ignore_errors=True)
        # Both read commands from standard input and end at its end: a pipe kept open holds them.
        self._popen_in(self.server_ns, ["vde_switch", "--hub", "--tap", "orvex-srv", "--sock", str(switch)],
                       "vde_switch.log", stdin=subprocess.PIPE)
        harness.wait_until(lambda: (switch / "ctl").exists(), 15, what="vde_switch's socket")
        half = self.rtt_ms / 2
        self._popen_in(self.client_ns, ["wirefilter", "-v", f"{switch}:tap://orvex-cli", "-d", f"{half:g}"],
                       "wirefilter.log", stdin=subprocess.PIPE)

    def _start_nginx(self, clear=True):
        key, crt = harness.certificates()["trusted"]
        conf_dir = self.dir / "nginx"
        for sub in ("tmp",):
            (conf_dir / sub).mkdir(parents=True, exist_ok=True)
        if clear:
            self.access_log.write_text("")
        self.dist.mkdir(parents=True, exist_ok=True)
        conf = conf_dir / "nginx.conf"
        # The link needs root; nginx's workers keep that user, so that a checkout below a folder
        # only its owner may enter is still readable to them.
        conf.write_text(f"""
user root;
worker_processes 1;
daemon off;
pid {conf_dir}/nginx.pid;
error_log {conf_dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    types {{ application/octet-stream bin; text/plain txt; }}
    default_type application/octet-stream;
    sendfile on;
    keepalive_timeout 60;
    keepalive_requests 1000000;
    client_body_temp_path {conf_dir}/tmp/body;
    proxy_temp_path {conf_dir}/tmp/proxy;
    fastcgi_temp_path {conf_dir}/tmp/fastcgi;
    uwsgi_temp_path {conf_dir}/tmp/uwsgi;
    scgi_temp_path {conf_dir}/tmp/scgi;
    log_format link '{LOG_FORMAT}';
    access_log {self.access_log} link;
    server {{
        listen {SERVER_ADDRESS}:{self.port} ssl;
        server_name localhost;
        ssl_certificate {crt};
        ssl_certificate_key {key};
        root {self.docroot.resolve()};
    }}
}}
""")
        self._nginx = self._popen_in(self.server_ns, ["nginx", "-c", str(conf), "-p", str(conf_dir)], "nginx.log")
        probe = ["curl", "--silent", "--output", "/dev/null", "--insecure", f"https://{SERVER_ADDRESS}:{self.port}/"]
        harness.wait_until(lambda: subprocess.run(["nsenter", f"--net=/run/netns/{self.client_ns}", *probe],
                                                  timeout=10).returncode == 0, 30,
                           interval=0.2, what="nginx across the link")
        if clear:
            self.clear_log()

    def _start_client_wine(self):
        # The prefix is booted once, outside; its wineserver is gone again (ensure_prefix waits for
        # it) before the one of the client namespace starts.
        harness.ensure_prefix(self.prefix, self.home)
        number = harness.Xvfb._free_display()
        self.display = f":{number}"
        self.wine_env = harness.wine_env(display=self.display, prefix=self.prefix, home=self.home)
        xvfb = self.start(self.client(["Xvfb", self.display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                       "-noreset"]))
        harness.wait_until(lambda: xvfb.poll() is None and Path(f"/tmp/.X11-unix/X{number}").exists(), 20,
                           what="Xvfb in the client namespace")
        self.start(self.client(["wineserver", "-f", "-p"]))
        # Wine's services start with the first Wine process: start them here, detached (see
        # harness.WineServer for why).
        for primer in (["net", "start", "rpcss"], ["rundll32.exe", "user32.dll,GetDesktopWindow"]):
            self.run(self.client(["wine", *primer]), timeout=120)

    def _stop_client_wine(self):
        if self.wine_env:
            subprocess.run(self.client(["wineserver", "-k"]), env=self.wine_env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def open(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        self.hosts.write_text(f"{SERVER_ADDRESS} localhost\n")
        self._make_namespaces()
        self._join_taps()
        self._start_nginx()
        self._start_client_wine()
        return self

    def close(self):
        try:
            self._stop_client_wine()
        finally:
            for proc in reversed(self._procs):
                harness.stop_process(proc)
            self._procs.clear()
            for name in reversed(self._namespaces):
                _end_namespace(name)
            self._namespaces.clear()


@contextmanager
def player_link(rtt_ms=20, rate_mbit=100, port=None, directory=WORK):
    """The link, running: yields a Link. rtt_ms is the round trip the wirefilter adds (half each
    way), rate_mbit the rate each way; port is where nginx listens (the launcher's built-in one
    unless told)."""
    link = Link(rtt_ms, rate_mbit, port or harness.TEST_PORT, directory)
    # A benchmark ended by SIGTERM still takes the link down.
    previous = signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(SystemExit(143)))
    try:
        link.open()
        yield link
    finally:
        try:
            link.close()
        finally:
            signal.signal(signal.SIGTERM, previous)
