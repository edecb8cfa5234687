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

With "--docroot DIR [--keys HEX,...]" it rehearses a release already published: DIR, the folder
`publish` wrote (its DOCROOT, the one the real server serves at the base URL), is served as it is,
read-only by nginx, nothing in it changed; the launcher is built with the given public keys (by
default those of the release's own Orvex-Launcher.exe) and that launcher's version, and installs the
release, then updates it at the next run, as a player meets it.

A launcher a release carries points at the real server, so it is never what a demo run starts:
each run starts the demo's own build, in install mode from the build folder, in update mode copied
into the install folder in place of the one the release placed there.

It uses the display in DISPLAY when that can be reached, else an Xvfb of its own, where it saves a
screenshot every few seconds. Everything lives under build/demo-env; "--reset" starts afresh.
"""
import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import harness
from orvex_manifest import launcher_image  # what a built launcher holds, as ./dev release reads it
from orvex_manifest.keys import fingerprint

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
DOCROOT_WWW = DEMO / "docroot-www"  # an empty root: a rehearsed DOCROOT is served by an alias
LAUNCHER_NAME = "Orvex-Launcher.exe"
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


def demo_url(port):
    return f"https://localhost:{port}{harness.BASE_PATH}"


def build_launcher(port, public_key, version=None):
    """The launcher with the demo server and the given public keys (or none) built in, in a build
    directory of its own; the project's default version unless one is given."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(DEMO_BUILD), "-G", "Ninja",
                    f"-DCMAKE_TOOLCHAIN_FILE={ROOT / 'cmake' / 'mingw-w64-x86_64.cmake'}",
                    "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BUILD_TESTS=OFF", f"-DORVEX_BASE_URL={demo_url(port)}",
                    f"-DORVEX_MANIFEST_PUBLIC_KEYS={public_key}",
                    f"-DORVEX_VERSION={version}" if version else "-UORVEX_VERSION"],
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
    # Without a key the release is unsigned on purpose: publish then takes away a signature an
    # earlier keyed demo left served, instead of refusing to put a manifest beside it.
    unsigned = [] if key else ["--unsigned"]
    tool("publish", "--manifest", CLIENT_MANIFEST, *unsigned, "--delete-stale", folder, CLIENT_DIST, timeout=None)
    entries = [line for line in CLIENT_MANIFEST.read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
    return len(entries), sum(int(line.rsplit("|", 1)[1].split(" ")[0]) for line in entries)


def release_launcher(folder):
    """What the Orvex-Launcher.exe in folder holds (server URLs, keys, version), or None."""
    exe = Path(folder) / LAUNCHER_NAME
    if not exe.is_file():
        return None
    image = exe.read_bytes()
    return {"path": exe, "urls": launcher_image.built_in_url(image), "keys": launcher_image.built_in_keys(image),
            "version": launcher_image.resource_version(image)}


def warn_launcher_elsewhere(found, port):
    """A launcher in the release that is built for another server than the demo's: players get it
    (the release lists it), and it asks that server; the demo player must not start it."""
    if found is None or found["urls"] == [demo_url(port)]:
        return
    where = " or ".join(found["urls"]) or "no server this tool can read"
    say(f"warning: {found['path']} is built for {where}, not for the demo's server {demo_url(port)}: "
        "the demo installs it as players get it, but starts its own build on every run")


def docroot_keys(given, found):
    """The keys the rehearsal's launcher is built with: --keys, else those of the release's own
    launcher (what players' launchers check the release with), else none."""
    if given is not None:
        keys = [key.strip().lower() for key in given.split(",") if key.strip()]
        if found is not None and found["keys"] and set(keys) != set(found["keys"]):
            say(f"warning: --keys are not the keys of {found['path']} "
                f"({', '.join(tool_fingerprint(key) for key in found['keys'])}): players' launchers check "
                "the release with those")
        return ",".join(keys)
    if found is not None and found["keys"]:
        say(f"keys: the {len(found['keys'])} of {found['path']}")
        return ",".join(found["keys"])
    say("warning: no keys given and none in the release's launcher: the rehearsal's launcher asks for no signature")
    return ""


def tool_fingerprint(key):
    return fingerprint(key)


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
    return log.read_text(encoding="utf-8-sig", errors="replace").splitlines()[-lines:]


def main(argv):
    parser = argparse.ArgumentParser(description="Run the Orvex launcher against a local sample server.")
    parser.add_argument("--reset", action="store_true", help="forget the demo prefix and install, start afresh")
    parser.add_argument("--xvfb", action="store_true", help="use an Xvfb of its own even when DISPLAY works")
    parser.add_argument("--client", metavar="DIR", help="serve this client folder as the release instead of the sample")
    parser.add_argument("--key", metavar="KEY", help="with --client: sign the release with this private key and build "
                                                     "the launcher with its public key")
    parser.add_argument("--docroot", metavar="DIR", help="rehearse the release published in DIR (publish's DOCROOT): "
                                                         "served as it is, never changed")
    parser.add_argument("--keys", metavar="HEX[,HEX...]", help="with --docroot: the public keys to build the "
                        "launcher with (default: those of DIR's Orvex-Launcher.exe)")
    args = parser.parse_args(argv)
    if args.key and not args.client:
        parser.error("--key goes with --client")
    if args.keys is not None and not args.docroot:
        parser.error("--keys goes with --docroot")
    if args.docroot and args.client:
        parser.error("--docroot and --client are two kinds of demo: give one")
    if args.client and not Path(args.client).is_dir():
        parser.error(f"--client {args.client}: not a folder")
    if args.docroot and not (Path(args.docroot) / "manifest.txt").is_file():
        parser.error(f"--docroot {args.docroot}: no manifest.txt there (give the folder publish wrote into)")
    started = time.monotonic()
    if args.reset and DEMO.exists():
        shutil.rmtree(DEMO)
    DEMO.mkdir(parents=True, exist_ok=True)

    port = demo_port()
    if args.docroot:
        return rehearse(Path(args.docroot).resolve(), args.keys, port, started, args.xvfb)
    own = Path(args.client).resolve() if args.client else None
    key = Path(args.key).resolve() if args.key else None
    public_key = (tool("pubkey", key).decode("ascii").strip() if key else "") if own else demo_public_key()
    if own:
        warn_launcher_elsewhere(release_launcher(own), port)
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

    return serve_and_run(www, port, launcher, f"{own or 'sample'}\n{key or ''}\n", own is not None, started,
                         args.xvfb)


def rehearse(docroot, keys, port, started, xvfb):
    """The release published in docroot, met by a player: served as it is, installed, updated."""
    found = release_launcher(docroot)
    if found is not None:
        prints = ", ".join(tool_fingerprint(key) for key in found["keys"]) or "none"
        say(f"the release's launcher: server {' or '.join(found['urls']) or 'none found'}, "
            f"keys {prints}, version {found['version']}")
    warn_launcher_elsewhere(found, port)
    public_key = docroot_keys(keys, found)
    version = found["version"] if found is not None and found["version"] != "unknown" else None
    say(f"building the launcher against {demo_url(port)}"
        + (f" with {len(public_key.split(','))} key(s)" if public_key else " without keys (no signature asked for)")
        + (f", version {version}" if version else ""))
    try:
        launcher = build_launcher(port, public_key, version)
    except subprocess.CalledProcessError:
        say("FAILED: the launcher could not be built with these keys (configure's message is above)")
        return 1
    say(f"serving {docroot} read-only as it is, at {demo_url(port)}")
    DOCROOT_WWW.mkdir(parents=True, exist_ok=True)
    served = f'location {harness.BASE_PATH} {{ alias "{docroot}/"; limit_except GET {{ deny all; }} }}'
    return serve_and_run(DOCROOT_WWW, port, launcher, f"docroot {docroot}\n{public_key}\n", True, started, xvfb,
                         extra_locations=served)


def serve_and_run(www, port, launcher, identity, own_client, started, xvfb, extra_locations=""):
    display = os.environ.get("DISPLAY")
    own_display = xvfb or not display or not reachable(display)
    if not (PREFIX / ".orvex-ready").exists():
        say("preparing the demo's Wine prefix (once, about a minute)")
    _, ca_crt = harness.make_ca(PKI, "demo-ca")
    cert = harness.make_server_cert(PKI, "localhost", "demo-ca", "localhost")
    nginx = harness.Nginx(www, port, cert, DEMO / "nginx", extra_locations=extra_locations)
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
            forget_other_install(install_dir, identity)
            try:
                return show(session, nginx, launcher, install_dir, shots, own_display, own_client)
            finally:
                stop_client(install_dir)
    finally:
        nginx.stop()
        say(f"demo took {time.monotonic() - started:.0f} s")


def place_own_build(launcher, installed_copy):
    """The demo's build in the install folder, where the release (or an earlier build) left its own:
    a release's launcher asks the real server, an earlier build may be stale."""
    if installed_copy.exists() and filecmp.cmp(launcher, installed_copy, shallow=False):
        return
    replaced = installed_copy.exists()
    shutil.copyfile(launcher, installed_copy)
    if replaced:
        say(f"put the demo's own build in place of the {LAUNCHER_NAME} the install folder held")


def fetched_summary(nginx):
    """What the run fetched, by kind: changed files, deltas, the release's launcher."""
    names = [target[len(harness.BASE_PATH):] for method, target, status in nginx.requests()
             if status == 200 and target.startswith(harness.BASE_PATH)]
    files = [n for n in names if n not in ("manifest.txt", "manifest.txt.sig", "deltas.txt", LAUNCHER_NAME)
             and not n.startswith("deltas/")]
    deltas = [n for n in names if n.startswith("deltas/")]
    if files or deltas:
        said = f"fetched {len(files)} changed file(s)" + (f" and {len(deltas)} by delta" if deltas else "")
    else:
        said = "nothing to fetch, all files up to date"
    return said + (f"; the release's {LAUNCHER_NAME} placed again" if LAUNCHER_NAME in names else "")


def show(session, nginx, launcher, install_dir, shots, own_display, own_client):
    """Runs the launcher once, in install mode or, once installed, in update mode; says what it did."""
    installed_copy = install_dir / "Orvex-Launcher.exe"
    try:
        marker = (install_dir / "ui" / "ui.pak").is_file() or (install_dir / "ui" / "index.html").is_file()
        if (install_dir / "Orvex.exe").exists() and not marker:
            say("warning: the release has neither ui/ui.pak nor ui/index.html: a launcher in its folder never "
                "chooses update mode, so players (and this demo) meet install mode at every start")
        if (install_dir / "Orvex.exe").exists() and marker:
            place_own_build(launcher, installed_copy)
            say("the client is installed: starting the demo's build from the install folder (update mode)")
            took = run_launcher(session, installed_copy, install_dir, shots, click_install=False, own_client=own_client)
            say(f"update finished in {took:.1f} s; {fetched_summary(nginx)}")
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
