"""Shared fixtures of the system tests: one Wine session (prefix, Xvfb, wineserver) for the whole
run, nginx as the distribution server, and helpers that drive the real launcher as a player does."""
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import testenv  # noqa: E402

WINDOW_TITLE = "Orvex-Launcher"
MESSAGE_TITLE = "Orvex"
SLOW_RATE = 1024 * 1024  # bytes per second of the distribution's "slow/" folder


class LauncherProcess:
    """One launcher process started under Wine."""

    def __init__(self, session, proc, exe):
        self.session = session
        self.proc = proc
        self.exe = exe

    def window(self, timeout=30):
        """The X window id of the launcher's main window, once it is mapped."""
        def find():
            out = self.session.xdotool("search", "--onlyvisible", "--name", f"^{WINDOW_TITLE}$", check=False)
            ids = out.split()
            return ids[0] if ids else None
        return testenv.wait_until(find, timeout, interval=0.1, what="the launcher window")

    def geometry(self, timeout=30):
        """(x, y, width, height) of the main window on the screen."""
        wid = self.window(timeout)
        out = self.session.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def info(self, timeout_ms=20000):
        """The main window and its controls as the Windows side sees them (window_info.exe)."""
        self.window()  # shown only after its creation work (controls, layout) has run
        out = self.session.tool("window_info.exe", WINDOW_TITLE, str(timeout_ms), timeout=timeout_ms / 1000 + 30)
        return json.loads(out.stdout.decode("utf-8"))

    def wait_info(self, predicate, timeout=20, what="the window state"):
        """The first window description that satisfies predicate, polled within a bounded time."""
        return testenv.wait_for(self.info, predicate, timeout, what=what)

    def edit(self):
        """The folder field's description (the one EDIT control), or None."""
        edits = [c for c in self.info()["children"] if c["class"].upper() == "EDIT"]
        return edits[0] if edits else None

    def client_to_screen(self, x, y):
        wx, wy, _, _ = self.geometry()
        return wx + x, wy + y

    def move_to(self, x, y):
        """Moves the real pointer to a client point of the main window."""
        sx, sy = self.client_to_screen(x, y)
        self.session.xdotool("mousemove", str(sx), str(sy))

    def click(self, x, y):
        """A real left click at a client point of the main window."""
        self.move_to(x, y)
        time.sleep(0.1)
        self.session.xdotool("click", "1")

    def wait(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        testenv.stop_process(self.proc)


class WineSession:
    def __init__(self, env, display, work):
        self.env = env
        self.display = display
        self.work = work
        self.dpi = 96
        self.processes = []

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {args} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

    def tool(self, name, *args, timeout=60, check=True):
        """Runs a test helper from build/support under Wine and returns the finished process."""
        result = subprocess.run(["wine", str(testenv.SUPPORT / name), *args], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{name} {args} exited {result.returncode}: {result.stderr.decode(errors='replace')}")
        return result

    def set_dpi(self, dpi):
        if dpi != self.dpi:
            testenv.set_dpi(dpi)
            self.dpi = dpi

    def start(self, exe=None, args=(), cwd=None):
        exe = Path(exe or testenv.LAUNCHER)
        proc = subprocess.Popen(["wine", str(exe), *args], env=self.env, cwd=str(cwd or exe.parent),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        launcher = LauncherProcess(self, proc, exe)
        self.processes.append(launcher)
        return launcher

    def message_box(self, timeout=20):
        """Text of the next "Orvex" message box, which is then dismissed with OK; None if none came."""
        result = self.tool("message_box.exe", MESSAGE_TITLE, str(int(timeout * 1000)), timeout=timeout + 30,
                           check=False)
        if result.returncode == 3:
            return None
        assert result.returncode == 0, result.stderr
        return result.stdout.decode("utf-8")

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Path(path)

    def stop_all(self):
        for launcher in self.processes:
            launcher.stop()
        self.processes.clear()


@pytest.fixture(scope="session")
def wine(tmp_path_factory):
    testenv.ensure_prefix()
    xvfb = testenv.Xvfb()
    env = testenv.wine_env(display=xvfb.display)
    server = testenv.WineServer(env)
    session = WineSession(env, xvfb.display, tmp_path_factory.mktemp("wine"))
    try:
        yield session
    finally:
        session.stop_all()
        if session.dpi != 96:
            testenv.set_dpi(96)
        server.stop()
        xvfb.stop()


@pytest.fixture
def wine_clean(wine):
    """The Wine session, with every launcher this test started stopped afterwards and 96 dpi back."""
    yield wine
    wine.stop_all()
    wine.set_dpi(96)


class DistServer:
    """The distribution server as the launcher sees it: nginx serving BASE_PATH over HTTPS."""

    def __init__(self, nginx, www):
        self.nginx = nginx
        self.www = www
        self.root = www / testenv.BASE_PATH.strip("/")
        self.base_url = f"https://localhost:{nginx.port}{testenv.BASE_PATH}"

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
        prefix = testenv.BASE_PATH
        return [target[len(prefix):] for method, target, status in self.requests()
                if status == 200 and target.startswith(prefix)]


@pytest.fixture(scope="session")
def nginx_server(tmp_path_factory):
    certs = testenv.certificates()
    www = testenv.ENV_DIR / "www"
    www.mkdir(parents=True, exist_ok=True)
    # Files under "slow/" trickle at 1 MB/s, so that a test can act while a download is under way.
    slow = f"location {testenv.BASE_PATH}slow/ {{ limit_rate {SLOW_RATE}; }}"
    server = testenv.Nginx(www, testenv.TEST_PORT, certs["trusted"], testenv.ENV_DIR / "nginx", extra_locations=slow)
    try:
        yield DistServer(server, www)
    finally:
        server.stop()


@pytest.fixture
def dist(nginx_server):
    """The distribution server, emptied for this test."""
    nginx_server.reset()
    return nginx_server


@pytest.fixture
def default_install_dir():
    """The default install folder inside the prefix (local application data\\Programs\\Orvex),
    removed before and after the test."""
    path = testenv.user_dir() / "AppData" / "Local" / "Programs" / "Orvex"
    shutil.rmtree(path, ignore_errors=True)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def copy_launcher(directory, name="Orvex-Launcher.exe"):
    """A copy of the built launcher in directory, as a player would download or install it."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / name
    shutil.copy2(testenv.LAUNCHER, target)
    return target


def make_installed_client(directory, client=b"MZ"):
    """The marker files of an installed client: ui\\ui.pak and Orvex.exe."""
    directory = Path(directory)
    (directory / "ui").mkdir(parents=True, exist_ok=True)
    (directory / "ui" / "ui.pak").write_bytes(b"pak")
    (directory / "Orvex.exe").write_bytes(client)
    return directory


# ---- the finished install: the fake client, shortcuts, what a run leaves on disk -------------

FAKE_CLIENT = testenv.SUPPORT / "fake_client.exe"
CLIENT_STARTS = "fake_client_starts.txt"


def sample_distribution(**extra):
    """A small but complete client: the fake "Orvex.exe", a "ui" folder, nested folders, a Cyrillic
    file name and a ".config" file; extra adds or replaces files (path=bytes, "/" as "__")."""
    files = {
        "Orvex.exe": FAKE_CLIENT.read_bytes(),
        "ui/ui.pak": b"pak" * 400,
        "ui/index.html": b"<html>Orvex</html>\n",
        "data/maps/Город.map": bytes(range(256)) * 12,
        "data/sound/deep/nested/ambience.bin": b"\x01\x02" * 1500,
        "settings/client.config": b"volume=5\n",
    }
    files.update({name.replace("__", "/"): data for name, data in extra.items()})
    return files


def local_path(directory, manifest_path):
    return Path(directory) / manifest_path


def assert_installed(directory, files):
    """Every published file at its place with its bytes, and no ".part" file anywhere."""
    directory = Path(directory)
    for path, data in files.items():
        assert local_path(directory, path).read_bytes() == data, path
    parts = [str(p) for p in directory.rglob("*.part")]
    assert parts == []


def client_starts(directory):
    """One record per start of the fake client installed in directory, oldest first."""
    log = Path(directory) / CLIENT_STARTS
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines() if line.strip()]


def wait_client_starts(directory, count, timeout=30):
    """The start records once there are count of them; then a moment more, so a start too many shows."""
    testenv.wait_until(lambda: len(client_starts(directory)) >= count, timeout, interval=0.1,
                       what=f"{count} start(s) of the client in {directory}")
    time.sleep(0.5)
    return client_starts(directory)


def same_windows_path(a, b):
    return a.rstrip("\\").lower() == b.rstrip("\\").lower()


class Clients:
    """Fake clients that the launcher starts on its own; each is stopped by its PID afterwards,
    found by the exact path of the "Orvex.exe" it runs (Wine shows it as the process's argv[0])."""

    def __init__(self):
        self.paths = []

    def watch(self, windows_dir):
        self.paths.append((windows_dir.rstrip("\\") + "\\Orvex.exe").lower())

    def pids(self):
        return testenv.windows_program_pids(self.paths)

    def stop_all(self):
        testenv.stop_pids(self.pids())


@pytest.fixture
def clients():
    watcher = Clients()
    yield watcher
    watcher.stop_all()


class Shortcuts:
    """The two "Orvex.lnk" files of the prefix's user: desktop and start-menu programs."""

    def __init__(self, session):
        self.session = session
        user = testenv.user_dir()
        self.desktop = user / "Desktop" / "Orvex.lnk"
        self.programs = user / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Orvex.lnk"

    def all(self):
        return [self.desktop, self.programs]

    def remove(self):
        for path in self.all():
            if path.exists() or path.is_symlink():
                path.unlink()

    def read(self, path):
        """The shortcut as the shell-link object reads it back (read_shortcut.exe)."""
        out = self.session.tool("read_shortcut.exe", testenv.windows_path(path))
        return json.loads(out.stdout.decode("utf-8"))


@pytest.fixture
def shortcuts(wine):
    links = Shortcuts(wine)
    links.remove()
    yield links
    links.remove()


def default_install_windows_dir():
    return f"C:\\users\\{testenv.user_dir().name}\\AppData\\Local\\Programs\\Orvex"


def fetched_file_paths(dist):
    """The paths the launcher fetched (status 200), percent- and nginx-escapes decoded."""
    import re
    from urllib.parse import unquote

    def decode(target):
        raw = re.sub(rb"\\x([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), target.encode("latin-1", "replace"))
        return unquote(raw.decode("utf-8", "replace"))
    return [decode(p) for p in dist.fetched_paths()]


def wait_for_part(directory, at_least, timeout=30, name=None):
    """A ".part" file below directory (the one of manifest path name, if given) once it holds at
    least the given number of bytes."""
    def grown():
        parts = [Path(directory) / f"{name}.part"] if name else list(Path(directory).rglob("*.part"))
        for part in parts:
            try:
                if part.stat().st_size >= at_least:
                    return part
            except FileNotFoundError:  # not there yet, or already moved into place
                pass
        return None
    return testenv.wait_until(grown, timeout, interval=0.05, what=f"a .part file of {at_least} bytes")
