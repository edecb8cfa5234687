"""Shared fixtures of the system tests: one Wine session (prefix, Xvfb, wineserver) for the whole
run, nginx as the distribution server, and helpers that drive the real launcher as a player does."""
import json
import os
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
        found = []

        def check():
            info = self.info()
            if predicate(info):
                found.append(info)
                return True
            return False
        testenv.wait_until(check, timeout, interval=0.2, what=what)
        return found[0]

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
    server = testenv.Nginx(www, testenv.TEST_PORT, certs["trusted"], testenv.ENV_DIR / "nginx")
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
