"""Updates by delta, as a publisher makes them with the real tool (generate, then delta against the
older release) and a player meets them: the real launcher and engine under Wine against nginx. A
delta gives the exact new file and only it crosses the wire; any fault of a delta falls back to one
whole-file download of the exact file; a player whose file is not the base, and a missing, empty or
garbage index, get whole files without an error; a kill while applying leaves the old file; a
network failure during a delta fails the run as a download does."""
import hashlib
import random
import shutil
import struct
import subprocess
import sys

import pytest

import harness
from harness import BASE_PATH, RECORD, EngineRuns as Runs, files_under, log_lines, user_dir, wait_for_part
from harness.texts import DOWNLOAD_ERROR

TOOL = harness.ROOT / "tools" / "orvex-manifest"
KIB = 1024
HEADER = struct.Struct("<8sIQQ32s32s")


def random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def rewritten(data, regions, seed):
    """data with each (offset, length) region replaced by other bytes."""
    out = bytearray(data)
    for n, (offset, length) in enumerate(regions):
        out[offset:offset + length] = random_bytes(length, seed + n)
    return bytes(out)


WORLD_OLD = random_bytes(2 * 1024 * KIB, 1)
WORLD_NEW = rewritten(WORLD_OLD, [(300 * KIB, 8 * KIB), (1000 * KIB, 8 * KIB), (1700 * KIB, 8 * KIB)], 10)
ENGINE_OLD = random_bytes(300 * KIB, 2)
ENGINE_NEW = ENGINE_OLD[:10 * KIB] + random_bytes(2 * KIB, 3) + ENGINE_OLD[10 * KIB:]  # all that follows shifts

RELEASE_1 = {"data/world.pak": WORLD_OLD, "bin/engine.dll": ENGINE_OLD, "ui/index.html": b"<html>Orvex</html>\n",
             "settings/client.config": b"volume=5\n"}
RELEASE_2 = {**RELEASE_1, "data/world.pak": WORLD_NEW, "bin/engine.dll": ENGINE_NEW,
             "settings/client.config": b"volume=7\n"}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tool(*args):
    done = subprocess.run([sys.executable, str(TOOL), *map(str, args)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done


def write_tree(folder, files):
    shutil.rmtree(folder, ignore_errors=True)
    for path, data in files.items():
        (folder / path).parent.mkdir(parents=True, exist_ok=True)
        (folder / path).write_bytes(data)
    return folder


class Publisher:
    """A release road on one server's docroot: the new files and their manifest (generate), then a
    delta against each older release kept (delta OLD NEW DOCROOT)."""

    def __init__(self, docroot, work_dir):
        self.docroot, self.work_dir = docroot, work_dir

    def release(self, files, older=()):
        new = write_tree(self.work_dir / "release-new", files)
        for path in list(self.docroot.rglob("*")):
            if path.is_file() and not path.relative_to(self.docroot).as_posix().startswith("deltas"):
                path.unlink()
        for path, data in files.items():
            (self.docroot / path).parent.mkdir(parents=True, exist_ok=True)
            (self.docroot / path).write_bytes(data)
        tool("generate", "-q", self.docroot, "-o", self.docroot / "manifest.txt")
        for n, old_files in enumerate(older):
            tool("delta", "-q", write_tree(self.work_dir / f"release-old{n}", old_files), new, self.docroot)

    def delta_path(self, old, new):
        return self.docroot / "deltas" / f"{sha(old)}-{sha(new)}.delta"

    def index_lines(self):
        text = (self.docroot / "deltas.txt").read_text()
        return [line for line in text.splitlines() if line and not line.startswith("#")]

    def set_index_size(self, old, new, size):
        """Lists the pair's delta with size, whatever its file holds."""
        lines = [line for line in (self.docroot / "deltas.txt").read_text().splitlines()
                 if not line.startswith(f"{sha(new)} {sha(old)} ")]
        (self.docroot / "deltas.txt").write_text("\n".join(lines + [f"{sha(new)} {sha(old)} {size}"]) + "\n")


def requests_since(dist, start):
    """(path below the base URL, status, body bytes sent) of nginx's requests from index start on."""
    rows = []
    for line in dist.nginx.access_log.read_text().splitlines()[start:]:
        method, rest = line.split(" ", 1)
        target, rest = rest[1:].split('" ', 1)
        status, sent = rest.split(" ")[:2]
        rows.append((target[len(BASE_PATH):], int(status), int(sent)))
    return rows


def request_count(dist):
    return len(dist.nginx.access_log.read_text().splitlines())


@pytest.fixture
def publisher(dist, work_dir):
    return Publisher(dist.root, work_dir)


# ---- the real launcher ----------------------------------------------------------------------------

def launcher_log_tail(start):
    log = user_dir(harness.PREFIX) / "Temp" / "Orvex-Launcher.log"  # Wine's %TEMP%
    data = log.read_bytes() if log.exists() else b""
    return data[start:].decode("utf-8", "replace"), len(data)


def test_a_delta_gives_the_exact_new_file_and_only_the_delta_crosses_the_wire(wine_clean, dist, publisher, tmp_path):
    publisher.release(RELEASE_1)
    target = tmp_path / "Orvex"
    args = ["--dir", harness.windows_path(target), "--noexec"]
    assert wine_clean.start(args=args).wait(60) == 0
    assert {path: (target / path).read_bytes() for path in RELEASE_1} == RELEASE_1

    publisher.release(RELEASE_2, older=[RELEASE_1])
    deltas = {path: publisher.delta_path(RELEASE_1[path], RELEASE_2[path]).stat().st_size
              for path in ("data/world.pak", "bin/engine.dll")}
    # the changed ".config" has no delta, and the player's own stays as it is
    assert len(publisher.index_lines()) == 2
    # generate run again on the docroot lists only client files, never the deltas beside them
    assert "deltas" not in (publisher.docroot / "manifest.txt").read_text()
    start = request_count(dist)
    _, log_start = launcher_log_tail(0)
    assert wine_clean.start(args=args).wait(60) == 0

    installed = files_under(target)
    assert {path: installed[path] for path in RELEASE_2} == {**RELEASE_2, "settings/client.config": b"volume=5\n"}
    assert list(target.rglob("*.part")) == []
    requests = requests_since(dist, start)
    fetched = sorted(path for path, status, _ in requests if status == 200)
    assert fetched == sorted(["manifest.txt", "deltas.txt"] + [
        f"deltas/{sha(RELEASE_1[p])}-{sha(RELEASE_2[p])}.delta" for p in deltas])
    delta_bytes = sum(sent for path, status, sent in requests if path.startswith("deltas/"))
    assert delta_bytes == sum(deltas.values())
    assert sum(deltas.values()) < (len(WORLD_NEW) + len(ENGINE_NEW)) // 10
    log, _ = launcher_log_tail(log_start)
    for path in deltas:
        assert f"{path} ({len(RELEASE_2[path])}) delta {deltas[path]}" in log
    assert "delta failed" not in log

    # The placed files are recorded: the next run fetches the manifest alone.
    start = request_count(dist)
    assert wine_clean.start(args=args).wait(60) == 0
    assert [path for path, _, _ in requests_since(dist, start)] == ["manifest.txt"]


# ---- corrupt deltas: one whole-file GET each ------------------------------------------------------

def ops_of(delta):
    """(kind, offset in the delta, fields) of every op, 'E' last."""
    ops, at = [], HEADER.size
    while True:
        code = delta[at:at + 1]
        if code == b"C":
            ops.append(("C", at, struct.unpack_from("<QQ", delta, at + 1)))
            at += 17
        elif code == b"L":
            (length,) = struct.unpack_from("<Q", delta, at + 1)
            ops.append(("L", at, (length,)))
            at += 9 + length
        else:
            ops.append(("E", at, ()))
            return ops


def first(delta, kind):
    return next(op for op in ops_of(delta) if op[0] == kind)


def spoil_header(delta, field, value):
    magic, version, base_size, target_size, base_hash, target_hash = HEADER.unpack_from(delta)
    fields = dict(base_size=base_size, base_hash=base_hash)
    fields[field] = value(fields[field])
    return HEADER.pack(magic, version, fields["base_size"], target_size, fields["base_hash"], target_hash) + \
        delta[HEADER.size:]


def copy_outside(delta):
    _, at, (offset, length) = first(delta, "C")
    return delta[:at + 1] + struct.pack("<QQ", len(WORLD_OLD) - length + 1, length) + delta[at + 17:]


def literal_byte_flipped(delta):
    _, at, _ = first(delta, "L")
    return delta[:at + 9] + bytes([delta[at + 9] ^ 1]) + delta[at + 10:]


def one_literal_more(delta):
    return delta[:-1] + b"L" + struct.pack("<Q", 1) + b"x" + b"E"


def cut_in_literal(delta):
    _, at, (length,) = first(delta, "L")
    return delta[:at + 9 + length // 2]


# (name, the delta served from the tool's, the size the index lists (None: the served size), the reason logged)
CORRUPT = [
    ("truncated-header", lambda d: d[:60], None, "truncated header"),
    ("truncated-data", cut_in_literal, None, "truncated data"),
    ("no-end-mark", lambda d: d[:-1], None, "no end mark"),
    ("bytes-after-the-end", lambda d: d + b"\0", None, "bytes after the end mark"),
    ("unknown-op", lambda d: d[:HEADER.size] + b"X" + d[HEADER.size + 1:], None, f"unknown op 0x58 at {HEADER.size}"),
    ("copy-outside-the-base", copy_outside, None, "copy outside the base at {C}"),
    ("data-past-the-target", one_literal_more, None, "data past the target size at {E}"),
    ("wrong-base-size", lambda d: spoil_header(d, "base_size", lambda v: v + 1), None,
     f"base size {len(WORLD_OLD) + 1}, the player's {len(WORLD_OLD)}"),
    ("wrong-base-hash", lambda d: spoil_header(d, "base_hash", lambda v: bytes(32)), None, "base hash not the player's"),
    ("wrong-result-hash", literal_byte_flipped, None, "result hash mismatch"),
    ("index-says-longer", lambda d: d, lambda d: len(d) + 1, "size {n}, listed {n1}"),
    ("index-says-shorter", lambda d: d, lambda d: len(d) - 1, "size {n}, listed {n_1}"),
    ("delta-missing", None, None, "not served"),
]


@pytest.mark.parametrize("spoil, listed, reason", [case[1:] for case in CORRUPT], ids=[case[0] for case in CORRUPT])
def test_a_corrupt_delta_falls_back_to_one_whole_file_download(probe, dist, publisher, work_dir, spoil, listed, reason):
    release_1 = {"data/world.pak": WORLD_OLD, "ui/index.html": b"ui"}
    release_2 = {**release_1, "data/world.pak": WORLD_NEW}
    publisher.release(release_1)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1])
    path = publisher.delta_path(WORLD_OLD, WORLD_NEW)
    made = path.read_bytes()
    if spoil is None:
        path.unlink()
    else:
        path.write_bytes(spoil(made))
    served = len(spoil(made)) if spoil else len(made)
    listed_size = listed(made) if listed else served
    publisher.set_index_size(WORLD_OLD, WORLD_NEW, listed_size)
    reason = reason.format(C=first(made, "C")[1], E=ops_of(made)[-1][1], n=served, n1=served + 1, n_1=served - 1)
    start = request_count(dist)

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert files_under(runs.install_dir).keys() - {RECORD} == release_2.keys()
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_NEW
    assert f"delta failed data/world.pak {reason}" in log
    requests = requests_since(dist, start)
    assert [p for p, status, _ in requests if p == "data/world.pak"] == ["data/world.pak"]
    assert [p for p, _, _ in requests if p.startswith("deltas/")] == [path.relative_to(publisher.docroot).as_posix()]
    # The total is honest: the delta as listed, then the whole file on top of it.
    assert result["totalBytes"] == listed_size + len(WORLD_NEW)
    assert result["downloadedBytes"] <= result["totalBytes"]


def test_a_delta_that_failed_once_is_not_fetched_again_for_another_path(probe, dist, publisher, work_dir):
    release_1 = {"data/a.pak": WORLD_OLD, "data/b.pak": WORLD_OLD}
    release_2 = {"data/a.pak": WORLD_NEW, "data/b.pak": WORLD_NEW}  # the same change: one delta for both
    publisher.release(release_1)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1])
    path = publisher.delta_path(WORLD_OLD, WORLD_NEW)
    path.write_bytes(literal_byte_flipped(path.read_bytes()))
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert files_under(runs.install_dir).keys() - {RECORD} == release_2.keys()
    assert all((runs.install_dir / p).read_bytes() == WORLD_NEW for p in release_2)
    assert [line for line in log if line.startswith("delta failed")] == ["delta failed data/a.pak result hash mismatch"]
    fetched = [p for p, _, _ in requests_since(dist, start)]
    assert sorted(fetched) == sorted(["manifest.txt", "deltas.txt", path.relative_to(publisher.docroot).as_posix(),
                                      "data/a.pak", "data/b.pak"])
    # b.pak's share of the total was the delta's size, and became its whole size once the delta failed.
    assert result["totalBytes"] == path.stat().st_size + 2 * len(WORLD_NEW)


# ---- whole files where no delta fits --------------------------------------------------------------

RELEASE_0 = {**RELEASE_1, "data/world.pak": rewritten(WORLD_OLD, [(5 * KIB, 4 * KIB)], 20)}


@pytest.mark.parametrize("player", ["modified", "older-release"])
def test_a_player_whose_file_is_not_the_base_gets_the_whole_file(probe, dist, publisher, work_dir, player):
    runs = Runs(probe, dist.base_url, work_dir)
    publisher.release(RELEASE_0 if player == "older-release" else RELEASE_1)
    assert runs()[0]["result"] == "Succeeded"
    world = runs.install_dir / "data/world.pak"
    if player == "modified":
        world.write_bytes(rewritten(WORLD_OLD, [(0, 16)], 30))  # same size, a new time: hashed, and not the base
    publisher.release(RELEASE_2, older=[RELEASE_1])
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert world.read_bytes() == WORLD_NEW
    fetched = [p for p, status, _ in requests_since(dist, start) if status == 200]
    assert "data/world.pak" in fetched and "deltas.txt" in fetched
    assert not any("world.pak" in line and "delta" in line for line in log), log
    # the engine's file is the base of its delta in both cases: it alone came as a delta
    assert "bin/engine.dll" not in fetched
    assert (runs.install_dir / "bin/engine.dll").read_bytes() == ENGINE_NEW


GARBAGE = (b"garbage\n" + f"{sha(WORLD_NEW)} {sha(WORLD_OLD)} 0\n".encode() +       # a size of 0
           f"{sha(WORLD_NEW)} {sha(WORLD_OLD)[:-1]} 100\n".encode() +                # 63 hex digits
           f"{sha(ENGINE_NEW)}  {sha(ENGINE_OLD)} 100\n".encode() + b"\xff\xfe\x00\n" * 3)


@pytest.mark.parametrize("index", [None, b"", GARBAGE], ids=["missing", "empty", "garbage"])
def test_without_a_usable_index_whole_files_come_without_an_error(probe, dist, publisher, work_dir, index):
    runs = Runs(probe, dist.base_url, work_dir)
    publisher.release(RELEASE_1)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(RELEASE_2, older=[RELEASE_1])
    shutil.rmtree(publisher.docroot / "deltas")
    (publisher.docroot / "deltas.txt").unlink()
    if index is not None:
        (publisher.docroot / "deltas.txt").write_bytes(index)
    start = request_count(dist)

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert {p: (runs.install_dir / p).read_bytes() for p in ("data/world.pak", "bin/engine.dll")} == \
        {p: RELEASE_2[p] for p in ("data/world.pak", "bin/engine.dll")}
    requests = requests_since(dist, start)
    assert [(p, status) for p, status, _ in requests if p == "deltas.txt"] == [("deltas.txt", 404 if index is None else 200)]
    assert sorted(p for p, status, _ in requests if status == 200 and p != "deltas.txt") == \
        ["bin/engine.dll", "data/world.pak", "manifest.txt"]
    assert not any("delta" in line for line in log), log
    assert result["totalBytes"] == len(WORLD_NEW) + len(ENGINE_NEW)


# ---- the network and the player's machine during a delta ------------------------------------------

def fault_docroot(fault_server):
    return fault_server.root / BASE_PATH.strip("/")


def test_a_kill_while_applying_leaves_the_old_file_and_the_next_run_completes(probe, fault_server, work_dir):
    publisher = Publisher(fault_docroot(fault_server), work_dir)
    runs = Runs(probe, fault_server.base_url, work_dir)
    release_1 = {"data/world.pak": WORLD_OLD}
    # A delta of several read buffers: the target grows in the part file while the rest trickles in.
    release_2 = {"data/world.pak": rewritten(WORLD_OLD, [(1024 * KIB, 256 * KIB)], 40)}
    publisher.release(release_1)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1])
    delta = publisher.delta_path(WORLD_OLD, release_2["data/world.pak"]).relative_to(publisher.docroot).as_posix()
    fault_server.set_faults({delta: {"pace_ms": 100, "piece": 4096}})

    killed = probe.start(*harness.Probe.run_args(runs.base_url, runs.install_dir, runs.log_dir()))
    try:
        wait_for_part(runs.install_dir, 512 * KIB, name="data/world.pak", timeout=60)
    finally:
        harness.stop_process(killed)
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_OLD

    fault_server.set_faults({})
    result, log = runs()
    assert result["result"] == "Succeeded"
    assert (runs.install_dir / "data/world.pak").read_bytes() == release_2["data/world.pak"]
    assert not any(line.startswith("delta failed") for line in log), log
    assert any(line.startswith("[1/1] data/world.pak") and " delta " in line for line in log), log


def test_a_network_failure_during_a_delta_fails_the_run_as_a_download_does(probe, fault_server, work_dir):
    publisher = Publisher(fault_docroot(fault_server), work_dir)
    runs = Runs(probe, fault_server.base_url, work_dir)
    publisher.release(RELEASE_1)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(RELEASE_2, older=[RELEASE_1])
    delta = publisher.delta_path(WORLD_OLD, WORLD_NEW).relative_to(publisher.docroot).as_posix()
    fault_server.set_faults({delta: {"reset_after": 5000}})
    start = len(fault_server.requests())

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Failed", DOWNLOAD_ERROR + "data/world.pak")
    assert log[-2] == "download failed data/world.pak" and log[-1].startswith("reason: status 200, announced ")
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_OLD
    assert list(runs.install_dir.rglob("*.part")) == []
    assert not any(r["target"].endswith("/data/world.pak") for r in fault_server.requests()[start:])
