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

With "--client DIR" it serves the publisher's own client instead: the tool generates its manifest
(outside DIR, which stays untouched), signs it with "--key KEY" when one is given (and the launcher
is then built with that key; without one the launcher asks for no signature) and publishes it into
the demo's server. Installing another client than last time starts with an empty install folder.

It uses the display in DISPLAY when that can be reached, else an Xvfb of its own, where it saves a
screenshot every few seconds. Everything lives under build/demo-env; "--reset" starts afresh.
"""
import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness

ROOT = harness.ROOT
BUILD = harness.BUILD
# ORVEX_DEMO_DIR gives a demo environment of its own (the tests use one), with its launcher build inside.
DEMO = Path(os.environ["ORVEX_DEMO_DIR"]) if os.environ.get("ORVEX_DEMO_DIR") else BUILD / "demo-env"
DEMO_BUILD = DEMO / "launcher-build" if os.environ.get("ORVEX_DEMO_DIR") else BUILD / "demo"
PREFIX = DEMO / "prefix"
HOME = DEMO / "home"
PKI = DEMO / "pki"
WWW = DEMO / "www"
DIST = WWW / "downloads" / "Orvex"
# The publisher's own client (--client) is served from a tree of its own, beside the sample's.
CLIENT_WWW = DEMO / "client-www"
CLIENT_DIST = CLIENT_WWW / "downloads" / "Orvex"
CLIENT_MANIFEST = DEMO / "client-manifest" / "manifest.txt"
INSTALLED_CLIENT = DEMO / "installed-client"  # which client the demo's install folder holds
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


def tool(*args, timeout=300):
    """The publisher's tool, as a publisher runs it; its messages go to the demo's standard error."""
    return subprocess.run([sys.executable, str(ROOT / "tools" / "orvex-manifest"), *map(str, args)], check=True,
                          stdout=subprocess.PIPE, timeout=timeout).stdout


def demo_public_key():
    """The demo's signing key, made once by the publisher's tool; its public key as 128 hex digits."""
    if not DEMO_KEY.exists():
        DEMO_KEY.parent.mkdir(parents=True, exist_ok=True)
        tool("keygen", DEMO_KEY)
    return tool("pubkey", DEMO_KEY).decode("ascii").strip()


def build_launcher(port, public_key):
    """The launcher with the demo server and the given public key (or none) built in, in a build
    directory of its own."""
    url = f"https://localhost:{port}/downloads/Orvex/"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(DEMO_BUILD), "-G", "Ninja",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-w64-x86_64.cmake'}",
                    "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BUILD_TESTS=OFF", f"-DORVEX_BASE_URL={url}",
                    f"-DORVEX_MANIFEST_PUBLIC_KEYS={public_key}"],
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


def publish_own_client(folder, key):
    """The publisher's client as a release on the demo's server, made by the tool as the README
    tells: generate (the manifest kept outside the folder), sign with the key if there is one,
    publish. Returns (files, bytes)."""
    CLIENT_MANIFEST.parent.mkdir(parents=True, exist_ok=True)
    CLIENT_DIST.mkdir(parents=True, exist_ok=True)
    CLIENT_MANIFEST.with_name("manifest.txt.sig").unlink(missing_ok=True)
    tool("generate", folder, "-o", CLIENT_MANIFEST, "--expires", "30", "--comment", f"demo of {folder}", timeout=None)
    if key:
        tool("sign", "--key", key, CLIENT_MANIFEST)
    tool("publish", "--manifest", CLIENT_MANIFEST, "--delete-stale", folder, CLIENT_DIST, timeout=None)
    entries = [line for line in CLIENT_MANIFEST.read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
    return len(entries), sum(int(line.rsplit("|", 1)[1].split(" ")[0]) for line in entries)


def forget_other_install(install_dir, identity):
    """An install folder that holds another client than this run's is emptied first, so that the
    demo shows this client's own install, not a mixture."""
    if INSTALLED_CLIENT.exists() and INSTALLED_CLIENT.read_text(encoding="utf-8") == identity:
        return
    shutil.rmtree(install_dir, ignore_errors=True)
    INSTALLED_CLIENT.write_text(identity, encoding="utf-8")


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
    ], PREFIX))


def run_launcher(session, exe, install_dir, shots, click_install, own_client=False):
    """One launcher run from start to the client's start; returns the seconds it took. The sample's
    client records its start; the publisher's own client (own_client) is not waited for."""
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
        if launcher.proc.returncode not in (0, None):
            raise RuntimeError(f"the launcher ended with exit code {launcher.proc.returncode}")
        if own_client:
            shots.maybe(force=True)
            return took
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
    # The user's TEMP: the profile's "Temp" under this Wine, AppData\Local\Temp under others.
    found = [user_dir() / folder / "Orvex-Launcher.log" for folder in ("Temp", "AppData/Local/Temp")]
    found = [log for log in found if log.exists()]
    if not found:
        return []
    log = found[0]
    return log.read_text(encoding="utf-8", errors="replace").splitlines()[-lines:]


def main(argv):
    parser = argparse.ArgumentParser(description="Run the Orvex launcher against a local sample server.")
    parser.add_argument("--reset", action="store_true", help="forget the demo prefix and install, start afresh")
    parser.add_argument("--xvfb", action="store_true", help="use an Xvfb of its own even when DISPLAY works")
    parser.add_argument("--client", metavar="DIR", help="serve this client folder as the release instead of the sample")
    parser.add_argument("--key", metavar="KEY", help="with --client: sign the release with this private key and build "
                                                     "the launcher with its public key")
    args = parser.parse_args(argv)
    if args.key and not args.client:
        parser.error("--key goes with --client")
    if args.client and not Path(args.client).is_dir():
        parser.error(f"--client {args.client}: not a folder")
    started = time.monotonic()
    if args.reset and DEMO.exists():
        shutil.rmtree(DEMO)
    DEMO.mkdir(parents=True, exist_ok=True)

    port = demo_port()
    own = Path(args.client).resolve() if args.client else None
    key = Path(args.key).resolve() if args.key else None
    public_key = (tool("pubkey", key).decode("ascii").strip() if key else "") if own else demo_public_key()
    if own:
        try:
            count, total = publish_own_client(own, key)
        except subprocess.CalledProcessError:
            say("FAILED: the publisher's tool refused the client (its messages are above)")
            return 1
        say(f"your client: {count} files, {total / 1048576:.1f} MiB from {own}, served from {CLIENT_DIST}"
            + (f", signed with {key}" if key else ", unsigned"))
        www = CLIENT_WWW
    say(f"building the launcher against https://localhost:{port}/downloads/Orvex/"
        + (f" with the public key of {key or DEMO_KEY}" if public_key else " without keys (no signature asked for)"))
    launcher = build_launcher(port, public_key)
    if not own:
        count, total = publish_sample_client()
        say(f"sample client: {count} files, {total / 1048576:.0f} MB in {DIST}, signed with {DEMO_KEY}")
        www = WWW

    display = os.environ.get("DISPLAY")
    own_display = args.xvfb or not display or not reachable(display)
    if not (PREFIX / ".orvex-ready").exists():
        say("preparing the demo's Wine prefix (once, about a minute)")
    _, ca_crt = harness.make_ca(PKI, "demo-ca")
    cert = harness.make_server_cert(PKI, "localhost", "demo-ca", "localhost")
    nginx = harness.Nginx(www, port, cert, DEMO / "nginx")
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
            forget_other_install(install_dir, f"{own or 'sample'}\n{key or ''}\n")
            try:
                return show(session, nginx, launcher, install_dir, shots, own_display, own is not None)
            finally:
                stop_client(install_dir)
    finally:
        nginx.stop()
        say(f"demo took {time.monotonic() - started:.0f} s")


def show(session, nginx, launcher, install_dir, shots, own_display, own_client):
    """Runs the launcher once, in install mode or, once installed, in update mode; says what it did."""
    installed_copy = install_dir / "Orvex-Launcher.exe"
    try:
        if installed_copy.exists() and (install_dir / "Orvex.exe").exists():
            say("the client is installed: starting the installed copy from its folder (update mode)")
            took = run_launcher(session, installed_copy, install_dir, shots, click_install=False, own_client=own_client)
            fetched = [t for m, t, s in nginx.requests()
                       if s == 200 and not t.endswith(("manifest.txt", "manifest.txt.sig"))]
            say(f"update finished in {took:.1f} s; " +
                (f"fetched {len(fetched)} changed file(s)" if fetched else "nothing to fetch, all files up to date"))
        else:
            say("no client installed yet: starting the launcher in install mode")
            took = run_launcher(session, launcher, install_dir, shots, click_install=True, own_client=own_client)
            say(f"install finished in {took:.1f} s")
            desktop = user_dir() / "Desktop" / "Orvex.lnk"
            say(f"shortcut on the desktop: {desktop} ({'present' if desktop.exists() else 'missing'})")
        say(f"the client is installed in {harness.default_install_windows_dir(PREFIX)}")
        say(f"  (on this machine: {install_dir})")
        if own_client:
            running = harness.windows_program_pids([harness.default_install_windows_dir(PREFIX) + "\\Orvex.exe"], PREFIX)
            say("and the launcher started its Orvex.exe" + (" (running now)" if running else " (no longer running)"))
        else:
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
