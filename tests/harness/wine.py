"""The Wine side of the test environment: a private prefix under the build directory that trusts
a test certificate authority, Xvfb displays, and a persistent wineserver."""
import os
import subprocess
from pathlib import Path

from .paths import HOME, PREFIX, SUPPORT, WINE_BIN
from .pki import certificates
from .processes import run_captured, run_checked, stop_process, wait_until


def wine_env(display=None, prefix=PREFIX, home=HOME):
    env = dict(os.environ)
    # "wine" is the harness's own (bin/wine), for every program started with this environment.
    env["PATH"] = os.pathsep.join([str(WINE_BIN), *[p for p in env.get("PATH", "").split(os.pathsep)
                                                    if p and Path(p) != WINE_BIN]])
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


# ---- the Wine prefix --------------------------------------------------------------------------

def reg_add(env, key, name, kind, data, attempts=3):
    """Writes one registry value in the prefix. A failed write is tried again (a Wine start that
    fails for no fault of reg.exe, as bin/wine explains, is rare but not gone where the kernel
    keeps the address space random), and the last failure is raised with what reg.exe printed."""
    cmd = ["wine", "reg", "add", key, "/v", name, "/t", kind, "/d", str(data), "/f"]
    for attempt in range(attempts):
        result = run_captured(cmd, env=env, timeout=60)
        if result.returncode == 0:
            return
    raise RuntimeError(f"{' '.join(cmd)} exited {result.returncode} {attempts} times: "
                       f"{(result.stdout + result.stderr).decode(errors='replace').strip()}")


def set_dpi(dpi, prefix=PREFIX, home=HOME):
    """Display resolution for processes started after this call."""
    reg_add(wine_env(prefix=prefix, home=home), r"HKCU\Control Panel\Desktop", "LogPixels", "REG_DWORD", dpi)


def ensure_prefix(prefix=PREFIX, home=HOME, ca=None, font_replacement=True):
    """Boots the private prefix once and prepares it: the CA certificate ca (the tests' own unless
    told) in LocalMachine ROOT, "Segoe UI" replaced by DejaVu Sans for deterministic text, 96 dpi."""
    stamp = prefix / ".orvex-ready"
    if stamp.exists():
        return
    home.mkdir(parents=True, exist_ok=True)
    env = wine_env(prefix=prefix, home=home)
    run_checked(["wineboot", "-i"], env=env, timeout=300)
    run_checked(["wineserver", "-w"], env=env, timeout=300)
    ca = ca or certificates()["ca_crt"]
    run_checked(["wine", str(SUPPORT / "install_root_cert.exe"), str(ca)], env=env, timeout=120)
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
        # A server of this prefix still on its way out (the last session's, told to end just now)
        # refuses a second one and then ends under the processes of this session, which Wine ends
        # with exit code 1 and no word. Wait for it to be gone, then start ours.
        self._wait_for_no_server()
        self.proc = subprocess.Popen(["wineserver", "-f", "-p"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        # Ours serves once its socket is there (the server works in its own folder); until then,
        # the first Wine process would start a server of its own, which ends a few seconds after
        # its last process and takes any process starting then with it. Ours ends at once where
        # another session's server serves this prefix (another command of this checkout): the
        # session then shares that one, as it always has.
        wait_until(lambda: self.proc.poll() is not None or Path(f"/proc/{self.proc.pid}/cwd/socket").exists(),
                   30, what="the session's wineserver")
        self.own = self.proc.poll() is None
        # Wine's background services (services.exe, rpcss.exe, the desktop's explorer.exe)
        # are started by the first Wine process and inherit its standard handles. Start them here,
        # detached, so that no later test process leaves them holding its output pipe: ctest and
        # subprocess would otherwise wait for that pipe to close for ever.
        # rundll32 makes a window, which brings up the desktop process; COM users need rpcss.
        for primer in (["net", "start", "rpcss"], ["rundll32.exe", "user32.dll,GetDesktopWindow"]):
            subprocess.run(["wine", *primer], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)

    def ended(self):
        """Whether the session's own server has ended (never, for a shared one)."""
        return self.own and self.proc.poll() is not None

    def _wait_for_no_server(self):
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            pass  # a server that stays: another session's, shared

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        stop_process(self.proc)
        self._wait_for_no_server()
