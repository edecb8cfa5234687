"""Releases switched behind a caching edge, as a CDN serves them: nginx with proxy_cache in front of
an origin that sets the README's cache headers (its nginx block, read from the README and used as
written), releases made with the publisher's tool and uploaded by `publish` or by the README's
rsync commands (run as written), and players running the keyed release build of the launcher
(`./dev release`, built for the edge's address with test key 1).

What must hold: a release switched between two runs installs whole at the next run, its delta
cached at the edge for every later player; a switch during a run fails that run honestly, and the
next run installs the new release whole; a run that meets the new signature beside the old manifest
is refused and the next succeeds; no run ever ends with the client's files of two releases. And,
as the control that shows the edge's cache is real: with only the pair marked no-cache, a client
file cached from the previous release fails every run.

About two minutes the first time (the launcher build), about a minute after."""
import os
import re
import socket
import subprocess
import sys

import pytest

import harness
from harness.texts import DOWNLOAD_ERROR, MANIFEST_ERROR

EDGE_DIR = harness.BUILD / "cdn-edge"
TOOL = harness.ROOT / "tools" / "orvex-manifest"
KEY1 = harness.BUILD / "test-keys" / "key1.pem"
README = harness.ROOT / "README.md"
SERVED = "server:/var/www/downloads/Orvex/"  # the README's upload target, replaced by the origin's folder
INSTALLER_FILES = {"Orvex-Launcher.exe", "Orvex-Launcher.exe.old", harness.RECORD}


def readme_block(language, word):
    """The README's one fenced block of that language that holds word, as its lines."""
    blocks = re.findall(rf"^ *```{language}\n(.*?)^ *```$", README.read_text(encoding="utf-8"), re.S | re.M)
    blocks = [block for block in blocks if word in block]
    assert len(blocks) == 1, f"the README should hold one ```{language} block with {word}"
    return [line.strip() for line in blocks[0].splitlines() if line.strip()]


def port_is_free(port):
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def edge_port():
    """A port of the edge's own, chosen once and kept while it stays free: the launcher has the
    edge's address built in, and an unchanged one rebuilds nothing."""
    stored = EDGE_DIR / "port"
    if stored.exists() and port_is_free(int(stored.read_text())):
        return int(stored.read_text())
    EDGE_DIR.mkdir(parents=True, exist_ok=True)
    port = harness.free_port()
    stored.write_text(f"{port}\n")
    return port


def tool(*args, cwd=None):
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, cwd=cwd).stdout.decode()


@pytest.fixture(scope="module")
def edge_launcher():
    port = edge_port()
    key1 = (harness.BUILD / "test-keys" / "key1.pub.hex").read_text().strip()
    environment = dict(os.environ, ORVEX_RELEASE_BUILD_DIR=str(EDGE_DIR / "launcher"))
    built = subprocess.run([str(harness.ROOT / "dev"), "release", "--allow-loopback", "--keys", key1,
                            "--url", f"https://localhost:{port}{harness.BASE_PATH}"], env=environment,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=900)
    assert built.returncode == 0, built.stderr.decode()[-3000:]
    return port, EDGE_DIR / "launcher" / "Orvex-Launcher.exe"


class Road:
    """An origin (nginx serving a docroot with the given locations), the caching edge in front of
    it, and the releases a publisher makes, each in a folder "client" of its own."""

    def __init__(self, tmp_path, certs, port, origin_locations):
        self.tmp = tmp_path
        self.docroot = tmp_path / "origin" / "www" / harness.BASE_PATH.strip("/")
        self.docroot.mkdir(parents=True)
        self.origin = harness.Nginx(tmp_path / "origin" / "www", harness.free_port(), certs["trusted"],
                                    tmp_path / "origin" / "nginx", extra_locations="\n".join(origin_locations))
        self.edge = harness.CachingEdge(self.origin.port, port, certs["trusted"], EDGE_DIR / "nginx")
        self.releases = []

    def make_release(self, files):
        """A release folder as the README's road makes it: the files, the manifest generated and
        signed into it, and a delta from the previous release for every file that changed."""
        folder = self.tmp / f"release{len(self.releases) + 1}" / "client"
        for path, data in files.items():
            (folder / path).parent.mkdir(parents=True, exist_ok=True)
            (folder / path).write_bytes(data)
        tool("generate", folder, "-o", folder / "manifest.txt", "--expires", "5", "-q")
        tool("sign", "--key", KEY1, folder / "manifest.txt")
        if self.releases:
            tool("delta", self.releases[-1], folder, folder)
        self.releases.append(folder)
        return folder

    def publish(self, folder):
        tool("publish", folder, self.docroot)

    def rsync(self, folder, commands=None):
        """The README's rsync commands, as written but for the server's folder (the origin's here),
        run where the release folder "client" lies; commands: how many of them, from the first."""
        for line in readme_block("sh", "rsync")[:commands]:
            subprocess.run(["bash", "-ec", line.replace(SERVED, f"{self.docroot}/")], check=True,
                           cwd=folder.parent, timeout=120)

    def stop(self):
        self.edge.stop()
        self.origin.stop()


@pytest.fixture
def road(tmp_path, certs, edge_launcher):
    made = []

    def start(origin_locations):
        made.append(Road(tmp_path, certs, edge_launcher[0], origin_locations))
        return made[-1]
    yield start
    for one in made:
        one.stop()


def player_run(wine, exe, target):
    """One launcher run into target, as far as it goes: None when it finished, else the text of the
    message box it ended with (dismissed)."""
    launcher = wine.start(exe, args=["--dir", harness.windows_path(target), "--noexec"])
    try:
        def ended():
            box = wine.message_box(timeout=0.2)
            if box:
                return ("box", box)
            return None if launcher.running() else ("exit", launcher.proc.returncode)
        how, what = harness.wait_until(ended, 120, what="the launcher's run to end")
        if how == "box":
            return what
        assert what == 0
        return None
    finally:
        launcher.stop()


def installed(target):
    return {path: data for path, data in harness.files_under(target).items() if path not in INSTALLER_FILES}


def first_release():
    return {"Orvex.exe": harness.pattern_bytes(3000), "data/big.pak": harness.pattern_bytes(1024 * 1024),
            "slow/stream.bin": harness.pattern_bytes(3 * harness.SLOW_RATE), "ui/ui.pak": b"ui 1",
            "zz/after.dat": b"after 1"}


def with_region_changed(data, at, text):
    return data[:at] + text + data[at + len(text):]


def test_releases_switched_behind_the_edge_between_and_during_runs_never_mix(wine_clean, road, tmp_path,
                                                                              edge_launcher):
    _, exe = edge_launcher
    cdn = road(readme_block("nginx", "location"))
    log = wine_clean.launcher_log()
    players = [tmp_path / "player-a", tmp_path / "player-b"]
    release1 = first_release()
    cdn.publish(cdn.make_release(release1))
    for player in players:
        assert player_run(wine_clean, exe, player) is None
        assert installed(player) == release1

    # Release 2 published while nobody runs: a small change inside a large file travels as a delta,
    # which the edge then keeps for every later player; the other changed files come whole.
    release2 = {**release1, "ui/ui.pak": b"ui 2",
                "data/big.pak": with_region_changed(release1["data/big.pak"], 500000, b"2" * 4096)}
    cdn.publish(cdn.make_release(release2))
    for player in players:
        assert player_run(wine_clean, exe, player) is None
        assert installed(player) == release2
    deltas = [(status, verdict) for target, status, verdict in cdn.edge.cache_verdicts()
              if target.startswith(f"{harness.BASE_PATH}deltas/") and target.endswith((".delta", ".delta2"))]
    assert deltas == [(200, "MISS"), (200, "HIT")]

    # Release 3 uploaded with the README's rsync commands while a third player installs release 2:
    # the slow file is under way when the switch begins, and zz/after.dat, fetched after it, has
    # changed by the time it is asked for. That run fails at it; the next installs release 3 whole.
    release3 = {**release2, "zz/after.dat": b"after 3"}
    folder3 = cdn.make_release(release3)
    newcomer = tmp_path / "player-c"
    log.mark()
    launcher = wine_clean.start(exe, args=["--dir", harness.windows_path(newcomer), "--noexec"])
    harness.wait_for_part(newcomer, 64 * 1024, timeout=60, name="slow/stream.bin")
    cdn.rsync(folder3)
    assert wine_clean.message_box(120) == DOWNLOAD_ERROR + "zz/after.dat"
    launcher.stop()
    assert "hash mismatch zz/after.dat" in log.lines()
    assert "zz/after.dat" not in installed(newcomer)
    assert all(release2[path] == data for path, data in installed(newcomer).items())
    for player in [newcomer, *players]:
        assert player_run(wine_clean, exe, player) is None
        assert installed(player) == release3

    # Release 4 caught between its last two steps: every file, the index and the signature are up,
    # the manifest is still release 3's. A run then is refused and changes nothing; once the
    # manifest is up, the next installs release 4.
    release4 = {**release3, "ui/ui.pak": b"ui 4", "Orvex.exe": harness.pattern_bytes(3001)}
    folder4 = cdn.make_release(release4)
    cdn.rsync(folder4, commands=3)
    log.mark()
    assert player_run(wine_clean, exe, players[0]) == MANIFEST_ERROR
    assert "manifest signature invalid" in log.lines()
    assert installed(players[0]) == release3
    cdn.rsync(folder4)
    assert player_run(wine_clean, exe, players[0]) is None
    assert installed(players[0]) == release4
    # The pair and every path-named file went to the origin every time; the edge served nothing of
    # them from its cache.
    assert {verdict for target, status, verdict in cdn.edge.cache_verdicts()
            if not target.startswith(f"{harness.BASE_PATH}deltas/")} <= {"MISS", "-"}


def test_without_the_client_files_header_a_file_cached_from_the_previous_release_fails_every_run(
        wine_clean, road, tmp_path, edge_launcher):
    _, exe = edge_launcher
    pair_only = [f"location = {harness.BASE_PATH}{name} {{ add_header Cache-Control no-cache; }}"
                 for name in ("manifest.txt", "manifest.txt.sig")]
    cdn = road(pair_only)
    player = tmp_path / "player"
    release1 = first_release()
    cdn.publish(cdn.make_release(release1))
    assert player_run(wine_clean, exe, player) is None
    release2 = {**release1, "zz/after.dat": b"after 2"}
    cdn.publish(cdn.make_release(release2))
    for _ in range(2):
        assert player_run(wine_clean, exe, player) == DOWNLOAD_ERROR + "zz/after.dat"
    cached = [verdict for target, _, verdict in cdn.edge.cache_verdicts() if target.endswith("zz/after.dat")]
    assert cached[0] == "MISS" and len(cached) >= 3 and set(cached[1:]) == {"HIT"}
    assert installed(player)["zz/after.dat"] == b"after 1"
