"""./dev demo: the whole job of the launcher on this machine, in one command.

It publishes a sample client (a small "Orvex.exe" of our own that opens its own window, a "ui"
folder, nested folders, a Cyrillic file name, a ".config" file and about 300 MB of data) with
nginx over HTTPS on loopback, in a Wine prefix of its own that trusts the demo's certificate
authority, builds the launcher against that server and runs it:

- the first time in install mode: it presses Install, the files arrive, the launcher copies itself
  into the install folder, puts its shortcuts on the prefix's desktop and start menu and starts the
  client;
- every later time, the installed copy from its install folder, as the shortcut starts it: update
  mode, nothing to fetch, the client started.

The release is signed: the demo makes a key of its own (build/demo-env/keys), builds the launcher
with its public key and publishes a hashed manifest with its "manifest.txt.sig".

It uses the display in DISPLAY when that can be reached, else an Xvfb of its own, where it saves a
screenshot every few seconds. Everything lives under build/demo-env; "--reset" starts afresh.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

import harness

ROOT = harness.ROOT
BUILD = harness.BUILD
DEMO_BUILD = BUILD / "demo"
DEMO = BUILD / "demo-env"
PREFIX = DEMO / "prefix"
HOME = DEMO / "home"
PKI = DEMO / "pki"
WWW = DEMO / "www"
DIST = WWW / "downloads" / "Orvex"
SUPPORT = harness.SUPPORT  # the fake client and the certificate installer of ./dev build
CLIENT_LOG = harness.CLIENT_STARTS
BULK_FILES = 6
BULK_SIZE = 50 * 1024 * 1024
SHOT_INTERVAL = 3.0
RUN_LIMIT = 600  # seconds one launcher run may take before the demo gives up


def say(text):
    print(f"[demo] {text}", flush=True)


def demo_port():
    """A loopback port of the demo's own, chosen free once and kept: the launcher has its server
    built in, so the installed copy must find the server at the same place on every later run."""
    stored = DEMO / "port"
    if stored.exists():
        return int(stored.read_text())
    port = harness.free_port()
    stored.write_text(f"{port}\n")
    return port


DEMO_KEY = DEMO / "keys" / "demo-key.pem"


def tool(*args):
    """The publisher's tool, as a publisher runs it."""
    return subprocess.run([sys.executable, str(ROOT / "tools" / "orvex-manifest"), *map(str, args)], check=True,
                          stdout=subprocess.PIPE, timeout=300).stdout


def demo_public_key():
    """The demo's signing key, made once by the publisher's tool; its public key as 128 hex digits."""
    if not DEMO_KEY.exists():
        DEMO_KEY.parent.mkdir(parents=True, exist_ok=True)
        tool("keygen", DEMO_KEY)
    return tool("pubkey", DEMO_KEY).decode("ascii").strip()


def build_launcher(port):
    """The launcher with the demo server and the demo's public key built in, in a build directory of its own."""
    url = f"https://localhost:{port}/downloads/Orvex/"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(DEMO_BUILD), "-G", "Ninja",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-w64-x86_64.cmake'}",
                    "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BUILD_TESTS=OFF", f"-DORVEX_BASE_URL={url}",
                    f"-DORVEX_MANIFEST_PUBLIC_KEYS={demo_public_key()}"],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    subprocess.run(["cmake", "--build", str(DEMO_BUILD), "--target", "Orvex-Launcher"], check=True,
                   stdout=subprocess.DEVNULL, timeout=600)
    return DEMO_BUILD / "Orvex-Launcher.exe"


def publish_sample_client():
    """The sample distribution and its manifest; the bulk data is written once and kept."""
    files = {
        "Orvex.exe": (SUPPORT / "fake_client.exe").read_bytes(),
        "ui/ui.pak": b"ORVEX-UI-PAK\n" * 4096,
        "ui/index.html": "<!doctype html><title>Orvex</title><h1>Orvex</h1>\n".encode(),
        "ui/fonts/Inter-Regular.ttf": bytes(range(256)) * 512,
        "data/maps/Город.map": "Город: карта для демонстрации\n".encode() * 2000,
        "data/sound/ambient/deep/forest.ogg": b"OggS" * 32768,
        "settings/client.config": b"volume=5\nlanguage=ru\n",
    }
    for path, data in files.items():
        target = DIST / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists() or target.read_bytes() != data:
            target.write_bytes(data)
    block = os.urandom(1024 * 1024)
    for n in range(1, BULK_FILES + 1):
        target = DIST / "data" / "packs" / f"pack{n:02d}.bin"
        if target.exists() and target.stat().st_size == BULK_SIZE:
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        with open(target, "wb") as out:
            for _ in range(BULK_SIZE // len(block)):
                out.write(block)
    # Sizes and SHA-256 hashes of every file, then the signature the launcher checks.
    manifest = subprocess.run([sys.executable, str(ROOT / "tools" / "orvex-manifest"), "generate", str(DIST),
                               "--comment", "Orvex demo client"], check=True, stdout=subprocess.PIPE, timeout=120)
    (DIST / "manifest.txt").write_bytes(manifest.stdout)
    tool("sign", "--key", DEMO_KEY, DIST / "manifest.txt")
    total = sum(p.stat().st_size for p in DIST.rglob("*") if p.is_file() and not p.name.startswith("manifest.txt"))
    count = sum(1 for line in manifest.stdout.decode("utf-8").splitlines() if not line.startswith("#"))
    return count, total


def reachable(display):
    try:
        return subprocess.run(["xdpyinfo", "-display", display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=5).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class Screenshots:
    """A screenshot of the whole Xvfb screen every few seconds, into one folder per run."""

    def __init__(self, display, folder):
        self.display = display
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        self.count = 0
        self.last = time.monotonic()

    def maybe(self, force=False):
        if not self.display or (not force and time.monotonic() - self.last < SHOT_INTERVAL):
            return
        self.last = time.monotonic()
        self.count += 1
        subprocess.run(["import", "-display", self.display, "-window", "root",
                        str(self.folder / f"{self.count:03d}.png")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def user_dir():
    return harness.user_dir(prefix=PREFIX)


def client_starts(install_dir):
    return len(harness.client_starts(install_dir))


def stop_client(install_dir):
    """Stops the fake client that the launcher started, by its PID."""
    harness.stop_pids(harness.windows_program_pids([
        harness.windows_path(install_dir) + "\\Orvex.exe",
        harness.default_install_windows_dir(PREFIX) + "\\Orvex.exe",
    ]))


def run_launcher(session, exe, install_dir, shots, click_install):
    """One launcher run from start to the client's start; returns the seconds it took."""
    starts_before = client_starts(install_dir)
    began = time.monotonic()
    launcher = session.start(exe)
    try:
        if click_install:
            launcher.window(timeout=60)
            launcher.wait_painted(timeout=60)
            shots.maybe(force=True)
            say("pressing Install")
            launcher.click(*harness.INSTALL_BUTTON)  # at 96 dpi, the demo prefix's resolution
        deadline = began + RUN_LIMIT
        window_shot = click_install  # the install window has had its shot before the click
        while launcher.running():
            if not window_shot and session.visible_windows(harness.WINDOW_TITLE):
                try:
                    launcher.wait_painted(timeout=10)
                except TimeoutError:
                    pass  # the run may end, and its window go, before it settles
                shots.maybe(force=True)
                window_shot = True
            if time.monotonic() > deadline:
                raise TimeoutError(f"the launcher did not finish within {RUN_LIMIT} s")
            box = session.message_box(timeout=0.05)
            if box:
                shots.maybe(force=True)
                raise RuntimeError(f"the launcher reported: {box}")
            shots.maybe()
            time.sleep(0.2)
        took = time.monotonic() - began
        harness.wait_until(lambda: client_starts(install_dir) > starts_before, 30, interval=0.1,
                           what="the client's start")
        if shots.display:
            # The client's own window, painted.
            harness.wait_until(lambda: session.visible_windows("Orvex Client"), 30, interval=0.1,
                               what="the client's window")
            harness.wait_steady(session.capture, timeout=30, what="the client's window painted")
        shots.maybe(force=True)
        return took
    finally:
        launcher.stop()


def log_tail(lines=6):
    log = user_dir() / "AppData" / "Local" / "Temp" / "Orvex-Launcher.log"
    if not log.exists():
        return []
    return log.read_text(encoding="utf-8", errors="replace").splitlines()[-lines:]


def main(argv):
    parser = argparse.ArgumentParser(description="Run the Orvex launcher against a local sample server.")
    parser.add_argument("--reset", action="store_true", help="forget the demo prefix and install, start afresh")
    parser.add_argument("--xvfb", action="store_true", help="use an Xvfb of its own even when DISPLAY works")
    args = parser.parse_args(argv)
    started = time.monotonic()
    if args.reset and DEMO.exists():
        shutil.rmtree(DEMO)
    DEMO.mkdir(parents=True, exist_ok=True)

    port = demo_port()
    say(f"building the launcher against https://localhost:{port}/downloads/Orvex/")
    launcher = build_launcher(port)
    count, total = publish_sample_client()
    say(f"sample client: {count} files, {total / 1048576:.0f} MB in {DIST}, signed with {DEMO_KEY}")

    display = os.environ.get("DISPLAY")
    own_display = args.xvfb or not display or not reachable(display)
    if not (PREFIX / ".orvex-ready").exists():
        say("preparing the demo's Wine prefix (once, about a minute)")
    _, ca_crt = harness.make_ca(PKI, "demo-ca")
    cert = harness.make_server_cert(PKI, "localhost", "demo-ca", "localhost")
    nginx = harness.Nginx(WWW, port, cert, DEMO / "nginx")
    try:
        with harness.wine_session(prefix=PREFIX, home=HOME, ca=ca_crt,
                                  display=None if own_display else display) as session:
            if own_display:
                shots = Screenshots(session.display, DEMO / "screenshots" / time.strftime("%Y%m%d-%H%M%S"))
                say(f"no reachable display: running under Xvfb {session.display}; screenshots go to {shots.folder}")
            else:
                shots = Screenshots(None, DEMO / "screenshots")
                say(f"showing the launcher on your display {display}")
            install_dir = harness.default_install_dir(PREFIX)
            try:
                return show(session, nginx, launcher, install_dir, shots, own_display)
            finally:
                stop_client(install_dir)
    finally:
        nginx.stop()
        say(f"demo took {time.monotonic() - started:.0f} s")


def show(session, nginx, launcher, install_dir, shots, own_display):
    """Runs the launcher once, in install mode or, once installed, in update mode; says what it did."""
    installed_copy = install_dir / "Orvex-Launcher.exe"
    try:
        if installed_copy.exists() and (install_dir / "Orvex.exe").exists():
            say("the client is installed: starting the installed copy from its folder (update mode)")
            took = run_launcher(session, installed_copy, install_dir, shots, click_install=False)
            fetched = [t for m, t, s in nginx.requests() if s == 200 and not t.endswith("manifest.txt")]
            say(f"update finished in {took:.1f} s; " +
                (f"fetched {len(fetched)} changed file(s)" if fetched else "nothing to fetch, all files up to date"))
        else:
            say("no client installed yet: starting the launcher in install mode")
            took = run_launcher(session, launcher, install_dir, shots, click_install=True)
            say(f"install finished in {took:.1f} s")
            desktop = user_dir() / "Desktop" / "Orvex.lnk"
            say(f"shortcut on the desktop: {desktop} ({'present' if desktop.exists() else 'missing'})")
        say(f"the client is installed in {harness.default_install_windows_dir(PREFIX)}")
        say(f"  (on this machine: {install_dir})")
        say(f"and it was started: Orvex.exe recorded {client_starts(install_dir)} start(s) in {install_dir / CLIENT_LOG}")
        for line in log_tail():
            say(f"  log: {line}")
        if own_display:
            say(f"{shots.count} screenshots in {shots.folder}")
        say("run ./dev demo again to see update mode; ./dev demo --reset starts afresh")
        return 0
    except (RuntimeError, TimeoutError) as error:
        say(f"FAILED: {error}")
        for line in log_tail():
            say(f"  log: {line}")
        if own_display:
            say(f"screenshots in {shots.folder}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
