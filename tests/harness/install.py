"""What a launcher run leaves behind: the sample client, the installed files, the fake client's
start records, the shortcuts and the ".part" files of a run under way."""
import json
from pathlib import Path

from .paths import PREFIX, SUPPORT
from .processes import stop_pids, wait_until, windows_program_pids
from .wine import user_dir, windows_path

FAKE_CLIENT = SUPPORT / "fake_client.exe"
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


def assert_installed(directory, files):
    """Every published file at its place with its bytes, and no ".part" file anywhere."""
    directory = Path(directory)
    for path, data in files.items():
        assert (directory / path).read_bytes() == data, path
    parts = [str(p) for p in directory.rglob("*.part")]
    assert parts == []


def client_starts(directory):
    """One record per start of the fake client installed in directory, oldest first."""
    log = Path(directory) / CLIENT_STARTS
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text(encoding="utf-8").splitlines() if line.strip()]


def same_windows_path(a, b):
    return a.rstrip("\\").lower() == b.rstrip("\\").lower()


def default_install_dir(prefix=PREFIX):
    """The default install folder inside the prefix (local application data\\Programs\\Orvex)."""
    return user_dir(prefix) / "AppData" / "Local" / "Programs" / "Orvex"


def default_install_windows_dir(prefix=PREFIX):
    return f"C:\\users\\{user_dir(prefix).name}\\AppData\\Local\\Programs\\Orvex"


class Clients:
    """Fake clients that the launcher starts on its own; each is stopped by its PID afterwards,
    found by the exact path of the "Orvex.exe" it runs (Wine shows it as the process's argv[0])."""

    def __init__(self, prefix=PREFIX):
        self.prefix = prefix
        self.paths = []

    def watch(self, windows_dir):
        self.paths.append((windows_dir.rstrip("\\") + "\\Orvex.exe").lower())

    def pids(self):
        return windows_program_pids(self.paths, self.prefix)

    def wait_starts(self, directory, count, timeout=30):
        """The start records of the watched client in directory, once there are count of them and
        no fewer than its processes. Call it after the launcher has ended: Wine returns from
        CreateProcess only once the new process runs, so by then every start shows as a process,
        and a start too many shows in the records."""
        def settled():
            starts = client_starts(directory)
            return starts if len(starts) >= count and len(starts) >= len(self.pids()) else None
        return wait_until(settled, timeout, interval=0.1, what=f"{count} start(s) of the client in {directory}")

    def stop_all(self):
        stop_pids(self.pids())


class Shortcuts:
    """The two "Orvex.lnk" files of the prefix's user: desktop and start-menu programs."""

    def __init__(self, session):
        self.session = session
        user = session.user_dir()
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
        out = self.session.tool("read_shortcut.exe", windows_path(path))
        return json.loads(out.stdout.decode("utf-8"))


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
    return wait_until(grown, timeout, interval=0.05, what=f"a .part file of {at_least} bytes")
