"""A DLL planted beside the launcher, as it would lie in a browser's download folder or in the client's
folder, must never be loaded: under each name of a system DLL the launcher uses, with Wine told to
prefer a native DLL of that name to its own (the way Windows searches for any DLL that is no
KnownDLL). The planted DLL leaves "<name>.dll.loaded" beside itself when any process loads it."""
import subprocess

import pytest

import harness
from harness import LauncherProcess, assert_installed, copy_launcher, sample_distribution

PLANTED = harness.BUILD / "planted"
PROBE = PLANTED / "planted_probe.exe"
NAMES = [line for line in (harness.ROOT / "tests" / "planted" / "impersonated_names.txt").read_text().splitlines()
         if line and not line.startswith("#")]


def plant(name, folder):
    (folder / f"{name}.dll").write_bytes((PLANTED / f"{name}.dll").read_bytes())


def markers(folder):
    """What the planted DLLs in folder left: {marker file name: programs that loaded it}."""
    return {p.name: p.read_bytes().decode("utf-16-le").split() for p in folder.iterdir()
            if p.name.lower().endswith(".dll.loaded")}


def native_first_env(wine, name):
    env = dict(wine.env)
    env["WINEDLLOVERRIDES"] = f"{env['WINEDLLOVERRIDES']};{name}=n,b"
    return env


def start_native_first(wine, name, exe, args):
    proc = subprocess.Popen(["wine", str(exe), *args], env=native_first_env(wine, name), cwd=str(exe.parent),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    launcher = LauncherProcess(wine, proc, exe)
    wine.processes.append(launcher)
    return launcher


def assert_planting_works_here(wine, name, folder):
    """A program without the launcher's hardening, in the same folder and with the same override,
    does load the planted DLL: so a missing marker below means the launcher refused it."""
    probe = folder / PROBE.name
    probe.write_bytes(PROBE.read_bytes())
    result = subprocess.run(["wine", str(probe), f"{name}.dll"], env=native_first_env(wine, name), cwd=str(folder),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    assert result.returncode == 0
    found = markers(folder)
    assert len(found) == 1, found
    for marker in found:
        (folder / marker).unlink()
    probe.unlink()


@pytest.mark.parametrize("name", NAMES)
def test_a_dll_planted_beside_the_download_or_the_installed_copy_is_never_loaded(wine_clean, dist, tmp_path,
                                                                                 name):
    files = sample_distribution()
    dist.publish(files)
    downloads = tmp_path / "Downloads"
    downloaded = copy_launcher(downloads)
    plant(name, downloads)
    assert_planting_works_here(wine_clean, name, downloads)

    # Install from the download folder: window, manifest, every file over HTTPS, the self-copy.
    target = tmp_path / "Orvex"
    launcher = start_native_first(wine_clean, name, downloaded, ["--dir", harness.windows_path(target), "--noexec"])
    assert launcher.wait(60) == 0
    assert markers(downloads) == {}
    assert_installed(target, files)

    # The installed copy, as the shortcuts start it, with the planted DLL in the client's folder,
    # brings a changed file up to date.
    plant(name, target)
    files = {**files, "ui/index.html": b"<html>Orvex, updated</html>\n"}
    dist.publish(files)
    installed = start_native_first(wine_clean, name, target / "Orvex-Launcher.exe", ["--noexec"])
    assert installed.wait(60) == 0
    assert markers(target) == {}
    assert_installed(target, files)
