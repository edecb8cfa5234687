"""One Wine session: the prefix ready, an X display, one warm wineserver, and the Wine processes
started in it."""
import subprocess
import warnings
from contextlib import contextmanager
from pathlib import Path

from .engine import LauncherLog
from .launcher import MESSAGE_TITLE, LauncherProcess
from .paths import HOME, LAUNCHER, PREFIX, SUPPORT
from .processes import run_captured, wait_until
from .screen import grab
from .wine import WineServer, Xvfb, ensure_prefix, set_dpi, user_dir, wine_env


class Session:
    def __init__(self, env, display, prefix=PREFIX, home=HOME):
        self.env = env
        self.display = display
        self.prefix = prefix
        self.home = home
        self.dpi = 96
        self.processes = []

    def xdotool(self, *args, check=True):
        result = subprocess.run(["xdotool", *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {args} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

    def move_pointer(self, x, y):
        """Moves the real pointer to a screen point; returns once the X server has it there."""
        # (xdotool's own --sync waits for ever when the pointer is there already.)
        self.xdotool("mousemove", str(x), str(y))
        wait_until(lambda: self.pointer() == (x, y), 10, interval=0.02, what=f"the pointer at {x}, {y}")

    def pointer(self):
        """Where the real pointer is on the screen."""
        values = dict(line.split("=", 1) for line in self.xdotool("getmouselocation", "--shell").split())
        return int(values["X"]), int(values["Y"])

    def tool(self, name, *args, timeout=60, check=True):
        """Runs a test helper from build/support under Wine and returns the finished process."""
        result = run_captured(["wine", str(SUPPORT / name), *map(str, args)], env=self.env, timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{name} {args} exited {result.returncode}: {result.stderr.decode(errors='replace')}")
        return result

    def user_dir(self):
        return user_dir(self.prefix)

    def launcher_log(self):
        """The launchers' log of this session, marked where it ends now (see LauncherLog)."""
        return LauncherLog(user_dir(self.prefix) / "Temp" / "Orvex-Launcher.log")

    def set_dpi(self, dpi):
        if dpi != self.dpi:
            # Unknown until the write is through, so that a failed one is made again next time.
            self.dpi = None
            set_dpi(dpi, self.prefix, self.home)
            self.dpi = dpi

    def start(self, exe=None, args=(), cwd=None):
        exe = Path(exe or LAUNCHER)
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

    def visible_windows(self, title):
        """X ids of the mapped windows whose name is exactly title."""
        return self.xdotool("search", "--onlyvisible", "--name", f"^{title}$", check=False).split()

    def capture(self, rect=None):
        return grab(self.display, rect)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Path(path)

    def keep_server(self):
        """The session's persistent wineserver, started again if it has ended: a server that
        Wine starts by itself ends a few seconds after its last process and ends whatever
        process starts just then (exit code 1, no output). Warns when it happens."""
        if not self.server.ended():
            return
        warnings.warn(f"the session's wineserver had ended (exit {self.server.proc.returncode}); started it again")
        self.server = WineServer(self.env)

    def stop_all(self):
        for launcher in self.processes:
            launcher.stop()
        self.processes.clear()


@contextmanager
def wine_session(prefix=PREFIX, home=HOME, ca=None, font_replacement=True, display=None):
    """The prefix ready (trusting the CA certificate ca, the tests' own unless told), an X display
    (an Xvfb of its own, unless display names one; none at all for display=False) and one
    wineserver. Yields a Session; afterwards its launchers are stopped and 96 dpi is back."""
    ensure_prefix(prefix, home, ca, font_replacement)
    xvfb = Xvfb() if display is None else None
    shown = xvfb.display if xvfb else (display or None)
    env = wine_env(display=shown, prefix=prefix, home=home)
    try:
        server = WineServer(env)
    except BaseException:
        if xvfb:
            xvfb.stop()
        raise
    session = Session(env, shown, prefix, home)
    # The session's own processes, for a profile that counts their CPU beside the launcher's.
    session.server, session.xvfb = server, xvfb
    try:
        yield session
    finally:
        session.stop_all()
        if session.dpi != 96:
            set_dpi(96, prefix, home)
        session.server.stop()
        if xvfb:
            xvfb.stop()
