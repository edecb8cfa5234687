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
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import testenv

ROOT = testenv.ROOT
BUILD = ROOT / "build"
DEMO_BUILD = BUILD / "demo"
DEMO = BUILD / "demo-env"
PREFIX = DEMO / "prefix"
HOME = DEMO / "home"
PKI = DEMO / "pki"
WWW = DEMO / "www"
DIST = WWW / "downloads" / "Orvex"
SUPPORT = BUILD / "support"  # the fake client and the certificate installer of ./dev build
CLIENT_LOG = "fake_client_starts.txt"
BULK_FILES = 6
BULK_SIZE = 50 * 1024 * 1024
SHOT_INTERVAL = 3.0
RUN_LIMIT = 600  # seconds one launcher run may take before the demo gives up
INSTALL_BUTTON = (270, 155)  # at 96 dpi, the demo prefix's resolution


def say(text):
    print(f"[demo] {text}", flush=True)


def demo_port():
    """A loopback port of the demo's own, chosen free once and kept: the launcher has its server
    built in, so the installed copy must find the server at the same place on every later run."""
    stored = DEMO / "port"
    if stored.exists():
        return int(stored.read_text())
    port = testenv.free_port()
    stored.write_text(f"{port}\n")
    return port


DEMO_KEY = DEMO / "keys" / "demo-key.pem"


def demo_public_key():
    """The demo's signing key, made once with openssl; its public key as 128 hex digits (X, Y)."""
    if not DEMO_KEY.exists():
        DEMO_KEY.parent.mkdir(parents=True, exist_ok=True)
        testenv.run_checked(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", str(DEMO_KEY)])
    der = subprocess.run(["openssl", "ec", "-in", str(DEMO_KEY), "-pubout", "-outform", "DER"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60).stdout
    return der[-64:].hex()  # the DER form ends with the point: 04, X, Y


def sign_release(manifest):
    """manifest.txt.sig: the ECDSA signature of the manifest's bytes as r then s, 32 bytes each."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(DEMO_KEY)], input=manifest, check=True,
                         stdout=subprocess.PIPE, timeout=60).stdout
    at, raw = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F), b""
    for _ in range(2):  # SEQUENCE { INTEGER r, INTEGER s }
        length = der[at + 1]
        raw += der[at + 2:at + 2 + length].lstrip(b"\0").rjust(32, b"\0")
        at += 2 + length
    return raw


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


def prepare_prefix():
    """Boots the demo prefix once: the demo CA trusted, "Segoe UI" drawn with DejaVu Sans, 96 dpi."""
    stamp = PREFIX / ".orvex-demo-ready"
    if stamp.exists():
        return
    say("preparing the demo's Wine prefix (once, about a minute)")
    HOME.mkdir(parents=True, exist_ok=True)
    env = testenv.wine_env(prefix=PREFIX, home=HOME)
    testenv.run_checked(["wineboot", "-i"], env=env, timeout=300)
    testenv.run_checked(["wineserver", "-w"], env=env, timeout=300)
    _, ca_crt = testenv.make_ca(PKI, "demo-ca")
    testenv.run_checked(["wine", str(SUPPORT / "install_root_cert.exe"), str(ca_crt)], env=env, timeout=120)
    testenv.reg_add(env, r"HKCU\Software\Wine\Fonts\Replacements", "Segoe UI", "REG_SZ", "DejaVu Sans")
    testenv.reg_add(env, r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", 96)
    testenv.run_checked(["wineserver", "-w"], env=env, timeout=120)
    stamp.write_text("ready\n")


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
    (DIST / "manifest.txt.sig").unlink(missing_ok=True)  # not a file of the client
    manifest = subprocess.run([sys.executable, str(ROOT / "tools" / "make_manifest.py"), str(DIST),
                               "--comment", "Orvex demo client"], check=True, stdout=subprocess.PIPE, timeout=120)
    # A signed release vouches for every file through its hash.
    lines = [line if line.startswith("#") else
             f"{line} sha256={hashlib.sha256((DIST / line.rsplit('|', 1)[0]).read_bytes()).hexdigest()}"
             for line in manifest.stdout.decode("utf-8").splitlines()]
    signed = ("\n".join(lines) + "\n").encode("utf-8")
    (DIST / "manifest.txt.sig").write_bytes(sign_release(signed))
    (DIST / "manifest.txt").write_bytes(signed)
    total = sum(p.stat().st_size for p in DIST.rglob("*") if p.is_file() and not p.name.startswith("manifest.txt"))
    count = len(lines) - 1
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
    return testenv.user_dir(prefix=PREFIX)


def client_starts(install_dir):
    log = install_dir / CLIENT_LOG
    return log.read_text(encoding="utf-8").count("\n") if log.exists() else 0


def stop_client(install_dir):
    """Stops the fake client that the launcher started, by its PID."""
    testenv.stop_pids(testenv.windows_program_pids([
        testenv.windows_path(install_dir) + "\\Orvex.exe",
        "C:\\users\\" + user_dir().name + "\\AppData\\Local\\Programs\\Orvex\\Orvex.exe",
    ]))


def run_launcher(env, exe, install_dir, shots, click_install):
    """One launcher run from start to the client's start; returns the seconds it took."""
    starts_before = client_starts(install_dir)
    began = time.monotonic()
    proc = subprocess.Popen(["wine", str(exe)], env=env, cwd=str(exe.parent), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        if click_install:
            window = testenv.wait_until(lambda: xdotool(env, "search", "--onlyvisible", "--name", "^Orvex-Launcher$")
                                        .split(), 60, interval=0.2, what="the launcher window")[0]
            time.sleep(1.0)
            shots.maybe(force=True)
            geometry = dict(line.split("=", 1) for line in xdotool(env, "getwindowgeometry", "--shell", window).split())
            say("pressing Install")
            xdotool(env, "mousemove", str(int(geometry["X"]) + INSTALL_BUTTON[0]),
                    str(int(geometry["Y"]) + INSTALL_BUTTON[1]))
            time.sleep(0.2)
            xdotool(env, "click", "1")
        deadline = began + RUN_LIMIT
        window_shot = click_install  # the install window has had its shot before the click
        while proc.poll() is None:
            if not window_shot and xdotool(env, "search", "--onlyvisible", "--name", "^Orvex-Launcher$").split():
                time.sleep(0.3)  # its first paints
                shots.maybe(force=True)
                window_shot = True
            if time.monotonic() > deadline:
                raise TimeoutError(f"the launcher did not finish within {RUN_LIMIT} s")
            box = message_box(env)
            if box:
                shots.maybe(force=True)
                raise RuntimeError(f"the launcher reported: {box}")
            shots.maybe()
            time.sleep(0.2)
        took = time.monotonic() - began
        testenv.wait_until(lambda: client_starts(install_dir) > starts_before, 30, interval=0.1,
                           what="the client's start")
        time.sleep(1.5)
        shots.maybe(force=True)
        return took
    finally:
        testenv.stop_process(proc)


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          timeout=30).stdout.decode()


def message_box(env):
    """The text of an "Orvex" message box that is open now (which is then dismissed), or None."""
    result = subprocess.run(["wine", str(SUPPORT / "message_box.exe"), "Orvex", "50"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
    return result.stdout.decode("utf-8") if result.returncode == 0 else None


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
    prepare_prefix()
    count, total = publish_sample_client()
    say(f"sample client: {count} files, {total / 1048576:.0f} MB in {DIST}, signed with {DEMO_KEY}")

    display = os.environ.get("DISPLAY")
    xvfb = None
    if args.xvfb or not display or not reachable(display):
        xvfb = testenv.Xvfb()
        display = xvfb.display
        shots = Screenshots(display, DEMO / "screenshots" / time.strftime("%Y%m%d-%H%M%S"))
        say(f"no reachable display: running under Xvfb {display}; screenshots go to {shots.folder}")
    else:
        shots = Screenshots(None, DEMO / "screenshots")
        say(f"showing the launcher on your display {display}")
    env = testenv.wine_env(display=display, prefix=PREFIX, home=HOME)
    cert = testenv.make_server_cert(PKI, "localhost", "demo-ca", "localhost")
    nginx = testenv.Nginx(WWW, port, cert, DEMO / "nginx")
    server = testenv.WineServer(env)
    install_dir = user_dir() / "AppData" / "Local" / "Programs" / "Orvex"
    installed_copy = install_dir / "Orvex-Launcher.exe"
    try:
        if installed_copy.exists() and (install_dir / "Orvex.exe").exists():
            say("the client is installed: starting the installed copy from its folder (update mode)")
            took = run_launcher(env, installed_copy, install_dir, shots, click_install=False)
            fetched = [t for m, t, s in nginx.requests() if s == 200 and not t.endswith("manifest.txt")]
            say(f"update finished in {took:.1f} s; " +
                (f"fetched {len(fetched)} changed file(s)" if fetched else "nothing to fetch, all files up to date"))
        else:
            say("no client installed yet: starting the launcher in install mode")
            took = run_launcher(env, launcher, install_dir, shots, click_install=True)
            say(f"install finished in {took:.1f} s")
            desktop = user_dir() / "Desktop" / "Orvex.lnk"
            say(f"shortcut on the desktop: {desktop} ({'present' if desktop.exists() else 'missing'})")
        windows_dir = f"C:\\users\\{user_dir().name}\\AppData\\Local\\Programs\\Orvex"
        say(f"the client is installed in {windows_dir}")
        say(f"  (on this machine: {install_dir})")
        say(f"and it was started: Orvex.exe recorded {client_starts(install_dir)} start(s) in {install_dir / CLIENT_LOG}")
        for line in log_tail():
            say(f"  log: {line}")
        if xvfb:
            say(f"{shots.count} screenshots in {shots.folder}")
        say("run ./dev demo again to see update mode; ./dev demo --reset starts afresh")
        return 0
    except (RuntimeError, TimeoutError) as error:
        say(f"FAILED: {error}")
        for line in log_tail():
            say(f"  log: {line}")
        if xvfb:
            say(f"screenshots in {shots.folder}")
        return 1
    finally:
        stop_client(install_dir)
        server.stop()
        nginx.stop()
        if xvfb:
            xvfb.stop()
        say(f"demo took {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
