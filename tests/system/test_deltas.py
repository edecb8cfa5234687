"""Updates by delta, as a publisher makes them with the real tool (generate, then delta against the
older release) and a player meets them: the real launcher and engine under Wine against nginx. A
delta gives the exact new file and only it crosses the wire; any fault of a delta falls back to one
whole-file download of the exact file; a player whose file is not the base, and a missing, empty or
garbage index, get whole files without an error; a kill while applying leaves the old file; a
network failure during a delta fails the run as a download does."""
import hashlib
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest

import harness
from harness import BASE_PATH, RECORD, EngineRuns as Runs, files_under, log_lines, user_dir, wait_for_part
from harness.texts import DOWNLOAD_ERROR

from orvex_manifest import delta_v2  # the tool's reader of version 2, to find a delta's sections

TOOL = harness.ROOT / "tools" / "orvex-manifest"

# The last launcher that reads version 1 deltas alone, as players have it.
VERSION_1_LAUNCHER = "e1234fae113cbc1fecdc465f6035db0515115250"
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
    delta against each older release kept (delta OLD NEW DOCROOT). Without v2, the version 2 deltas
    and their lines are taken out again: the docroot of a tool that made version 1 alone."""

    def __init__(self, docroot, work_dir):
        self.docroot, self.work_dir = docroot, work_dir

    def release(self, files, older=(), v2=False):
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
        if older and not v2:
            for path in (self.docroot / "deltas").glob("*.delta2"):
                path.unlink()
            index = self.docroot / "deltas.txt"
            index.write_text("".join(line for line in index.read_text().splitlines(keepends=True)
                                     if not line.startswith("v2 ")))

    def delta_path(self, old, new, version=1):
        return self.docroot / "deltas" / f"{sha(old)}-{sha(new)}.delta{'2' if version == 2 else ''}"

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


def relocated(data, stride, seed):
    """data with a 4-byte field rewritten every stride bytes, as relocated call targets change in code."""
    rng, out = random.Random(seed), bytearray(data)
    for at in range(100, len(data) - 4, stride):
        out[at:at + 4] = rng.randbytes(4)
    return bytes(out)


def moved(data, count, seed):
    """data cut into count blocks of odd sizes and put back in another order."""
    rng = random.Random(seed)
    cuts = sorted(rng.sample(range(1, len(data)), count - 1))
    blocks = [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]
    rng.shuffle(blocks)
    return b"".join(blocks)


def runs_of(data, count, seed):
    """count runs of 100 to 5000 bytes from anywhere in data, one after another."""
    rng, out = random.Random(seed), []
    for _ in range(count):
        length = rng.randrange(100, 5000)
        at = rng.randrange(len(data) - length)
        out.append(data[at:at + length])
    return b"".join(out)


CODE_OLD, BLOCKS_OLD, ENDS_OLD = random_bytes(256 * KIB, 4), random_bytes(192 * KIB, 5), random_bytes(64 * KIB, 6)
LARGE_OLD = random_bytes(5 * 1024 * KIB, 7)  # over 4 MiB: keyed at a stride, each match extended back
MATCHING_1 = {"bin/game.dll": CODE_OLD, "data/blocks.pak": BLOCKS_OLD, "data/large.pak": LARGE_OLD,
              "data/ends.pak": ENDS_OLD}
MATCHING_2 = {"bin/game.dll": relocated(CODE_OLD, 64, 8), "data/blocks.pak": moved(BLOCKS_OLD, 40, 9),
              "data/large.pak": runs_of(LARGE_OLD, 64, 10),
              # the base's end first, its start last, and its last byte changed
              "data/ends.pak": ENDS_OLD[-1000:] + ENDS_OLD[1000:-1000] + ENDS_OLD[:999] + b"\x00"}


def test_the_launcher_rebuilds_moved_blocks_fields_every_few_dozen_bytes_and_moved_ends_exactly(
        wine_clean, dist, publisher, tmp_path):
    publisher.release(MATCHING_1)
    target = tmp_path / "Orvex"
    args = ["--dir", harness.windows_path(target), "--noexec"]
    assert wine_clean.start(args=args).wait(60) == 0
    publisher.release(MATCHING_2, older=[MATCHING_1])
    deltas = {path: publisher.delta_path(MATCHING_1[path], data) for path, data in MATCHING_2.items()}
    # Every file comes as a delta, and one that is copies but for what changed.
    assert {path: delta.stat().st_size < len(MATCHING_2[path]) // 2 for path, delta in deltas.items()} == \
        dict.fromkeys(MATCHING_2, True)
    assert deltas["data/blocks.pak"].stat().st_size <= 92 + 40 * 17 + 1
    start = request_count(dist)
    _, log_start = launcher_log_tail(0)
    assert wine_clean.start(args=args).wait(60) == 0

    installed = files_under(target)
    assert {path: installed[path] for path in MATCHING_2} == MATCHING_2
    fetched = sorted(path for path, status, _ in requests_since(dist, start) if status == 200)
    assert fetched == sorted(["manifest.txt", "deltas.txt"] + [
        delta.relative_to(publisher.docroot).as_posix() for delta in deltas.values()])
    log, _ = launcher_log_tail(log_start)
    assert "delta failed" not in log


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


NETWORK_FAULTS = {
    # (fault on the delta, given its size; the reason logged)
    "reset": (lambda size: {"reset_after": 5000}, "network"),
    "clean-close-half-way": (lambda size: {"close_after": size // 2}, "cut short"),
    "status": (lambda size: {"status": 503}, "not served"),
}


@pytest.mark.parametrize("fault, reason", NETWORK_FAULTS.values(), ids=list(NETWORK_FAULTS))
def test_a_delta_that_fails_on_the_network_falls_back_at_once_to_one_whole_file(probe, fault_server, work_dir,
                                                                                fault, reason):
    publisher = Publisher(fault_docroot(fault_server), work_dir)
    runs = Runs(probe, fault_server.base_url, work_dir)
    publisher.release(RELEASE_1)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(RELEASE_2, older=[RELEASE_1])
    delta_file = publisher.delta_path(WORLD_OLD, WORLD_NEW)
    delta = delta_file.relative_to(publisher.docroot).as_posix()
    fault_server.set_faults({delta: fault(delta_file.stat().st_size)})
    start = len(fault_server.requests())

    result, log = runs()
    assert result["result"] == "Succeeded", (result, log)
    assert f"delta failed data/world.pak {reason}" in log, log
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_NEW
    assert list(runs.install_dir.rglob("*.part")) == []
    targets = [r["target"] for r in fault_server.requests()[start:]]
    assert sum(t.endswith("/data/world.pak") for t in targets) == 1, targets
    assert sum(t.endswith(delta) for t in targets) == 1, targets


V2_NETWORK_FAULTS = {
    # (fault on the version 2 delta, given its size; the reason logged)
    "reset": (lambda size: {"reset_after": size // 2}, "network"),
    "clean-close-half-way": (lambda size: {"close_after": size // 2}, "cut short"),
    "status": (lambda size: {"status": 503}, "not served"),
}


@pytest.mark.parametrize("fault, reason", V2_NETWORK_FAULTS.values(), ids=list(V2_NETWORK_FAULTS))
def test_a_version_2_delta_that_fails_on_the_network_falls_back_to_version_1_not_the_whole_file(
        probe, fault_server, work_dir, fault, reason):
    publisher = Publisher(fault_docroot(fault_server), work_dir)
    runs = Runs(probe, fault_server.base_url, work_dir)
    publisher.release(RELEASE_1)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(RELEASE_2, older=[RELEASE_1], v2=True)
    v2_file, v1_file = (publisher.delta_path(WORLD_OLD, WORLD_NEW, version) for version in (2, 1))
    v2, v1 = (path.relative_to(publisher.docroot).as_posix() for path in (v2_file, v1_file))
    fault_server.set_faults({v2: fault(v2_file.stat().st_size)})
    start = len(fault_server.requests())

    result, log = runs()
    assert result["result"] == "Succeeded", (result, log)
    assert [line for line in log if line.startswith("delta failed")] == [f"delta failed data/world.pak {reason}"]
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_NEW
    assert list(runs.install_dir.rglob("*.part")) == []
    targets = [r["target"] for r in fault_server.requests()[start:]]
    assert not any(t.endswith("/data/world.pak") for t in targets), targets
    assert [sum(t.endswith(name) for t in targets) for name in (v2, v1)] == [1, 1], targets


# ---- version 2: compressed deltas beside version 1 ------------------------------------------------

def text_lines(count, seed):
    """Lines of a settings-like text: compressible, as most changed bytes of a client are."""
    rng = random.Random(seed)
    return "".join(f"entry.{rng.randrange(10 ** 6)} = {rng.choice(['on', 'off', 'auto'])}; weight {rng.random():.3f}\n"
                   for _ in range(count)).encode()


WORLD_TEXT_NEW = WORLD_OLD[:300 * KIB] + text_lines(600, 50) + WORLD_OLD[300 * KIB:1600 * KIB] + text_lines(300, 51) + \
    WORLD_OLD[1610 * KIB:]
V2_RELEASES = {
    "shifted": (RELEASE_1, RELEASE_2),
    "text": ({"data/world.pak": WORLD_OLD, "ui/index.html": b"ui"}, {"data/world.pak": WORLD_TEXT_NEW, "ui/index.html": b"ui"}),
    "matching": (MATCHING_1, MATCHING_2),
}


def sections_of(delta):
    """(offset of its codec byte, codec, decoded size, offset of its bytes, packed size) of every section."""
    stream, out = io.BytesIO(delta), []
    stream.seek(HEADER.size)
    while True:
        at = stream.tell()
        codec = stream.read(1)[0]
        if codec == delta_v2.END_MARK and len(out) % 2 == 0:
            return out
        size = delta_v2.read_stream_varint(stream, 0)
        packed = size if codec == 0 else delta_v2.read_stream_varint(stream, 0)
        out.append((at, codec, size, stream.tell(), packed))
        stream.seek(packed, 1)


@pytest.mark.parametrize("case", V2_RELEASES, ids=list(V2_RELEASES))
def test_a_new_launcher_takes_the_version_2_delta_and_makes_the_exact_file(probe, dist, publisher, work_dir, case):
    release_1, release_2 = V2_RELEASES[case]
    publisher.release(release_1)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1], v2=True)
    changed = [path for path in release_2 if release_2[path] != release_1.get(path) and not path.endswith(".config")]
    v2 = {path: publisher.delta_path(release_1[path], release_2[path], 2).stat().st_size for path in changed}
    v1 = {path: publisher.delta_path(release_1[path], release_2[path]).stat().st_size for path in changed}
    assert all(v2[path] < v1[path] for path in changed), (v2, v1)
    start = request_count(dist)

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert {path: (runs.install_dir / path).read_bytes() for path in changed} == {path: release_2[path] for path in changed}
    requests = requests_since(dist, start)
    assert sorted(p for p, status, _ in requests if status == 200) == sorted(["manifest.txt", "deltas.txt"] + [
        publisher.delta_path(release_1[p], release_2[p], 2).relative_to(publisher.docroot).as_posix() for p in changed])
    assert sum(sent for p, _, sent in requests if p.startswith("deltas/")) == sum(v2.values())
    assert result["totalBytes"] == sum(v2.values())
    assert not any("delta failed" in line for line in log), log
    if case == "text":  # its literals go compressed, through ntdll's LZNT1
        assert any(codec == delta_v2.CODEC_LZNT1 for _, codec, *_ in
                   sections_of(publisher.delta_path(WORLD_OLD, WORLD_TEXT_NEW, 2).read_bytes()))


def spoil_first_section(codec, spoil):
    def spoiled(delta):
        at, _, _, body, packed = next(section for section in sections_of(delta) if section[1] == codec)
        return spoil(delta, at, body, packed)
    return spoiled


def flip_a_literal(delta):
    """One literal byte other than the tool's: the first of an LZNT1 chunk's items is always a byte
    of its own (after the chunk's header and the flag byte), so the block decodes, one byte off."""
    _, _, _, body, _ = next(section for section in sections_of(delta)[1::2] if section[1] == delta_v2.CODEC_LZNT1)
    assert delta[body + 1] & 0x80  # a compressed chunk
    return delta[:body + 3] + bytes([delta[body + 3] ^ 1]) + delta[body + 4:]


# (name, the version 2 delta served from the tool's, the reason logged)
CORRUPT_V2 = [
    ("version-3", lambda d: d[:8] + struct.pack("<I", 3) + d[12:], "unsupported version 3"),
    ("codec", lambda d: d[:HEADER.size] + b"\x07" + d[HEADER.size + 1:], "unknown codec 0x07 in block 1"),
    ("lznt1-does-not-decode", spoil_first_section(1, lambda d, at, body, n: d[:body] + b"\xff" * n + d[body + n:]),
     "section does not decode in block 1"),
    ("truncated-block", lambda d: d[:HEADER.size + 40], "truncated block 1"),
    ("result-hash", flip_a_literal, "result hash mismatch"),
]


@pytest.mark.parametrize("spoil, reason", [case[1:] for case in CORRUPT_V2], ids=[case[0] for case in CORRUPT_V2])
def test_a_corrupt_version_2_delta_falls_back_to_version_1(probe, dist, publisher, work_dir, spoil, reason):
    release_1, release_2 = V2_RELEASES["text"]
    publisher.release(release_1)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1], v2=True)
    v2_path, v1_path = (publisher.delta_path(WORLD_OLD, WORLD_TEXT_NEW, version) for version in (2, 1))
    spoiled = spoil(v2_path.read_bytes())
    v2_path.write_bytes(spoiled)
    index = publisher.docroot / "deltas.txt"
    index.write_text("".join(f"v2 {sha(WORLD_TEXT_NEW)} {sha(WORLD_OLD)} {len(spoiled)}\n" if line.startswith("v2 ")
                             else line + "\n" for line in index.read_text().splitlines()))
    start = request_count(dist)

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_TEXT_NEW
    assert [line for line in log if line.startswith("delta failed")] == [f"delta failed data/world.pak {reason}"]
    requests = [p for p, _, _ in requests_since(dist, start)]
    assert [p for p in requests if p.startswith("deltas/") or p == "data/world.pak"] == [
        v2_path.relative_to(publisher.docroot).as_posix(), v1_path.relative_to(publisher.docroot).as_posix()]
    # The total is honest: the version 2 delta as listed, then the version 1 one on top of it.
    assert result["totalBytes"] == len(spoiled) + v1_path.stat().st_size
    assert result["downloadedBytes"] <= result["totalBytes"]


def test_when_both_versions_fail_the_whole_file_comes_once(probe, dist, publisher, work_dir):
    release_1, release_2 = V2_RELEASES["text"]
    publisher.release(release_1)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(release_2, older=[release_1], v2=True)
    v2_path, v1_path = (publisher.delta_path(WORLD_OLD, WORLD_TEXT_NEW, version) for version in (2, 1))
    v2_path.write_bytes(flip_a_literal(v2_path.read_bytes()))
    v1_path.write_bytes(literal_byte_flipped(v1_path.read_bytes()))
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert (runs.install_dir / "data/world.pak").read_bytes() == WORLD_TEXT_NEW
    assert [line for line in log if line.startswith("delta failed")] == ["delta failed data/world.pak result hash mismatch"] * 2
    requests = [p for p, _, _ in requests_since(dist, start)]
    assert [p for p in requests if p.startswith("deltas/") or p == "data/world.pak"] == [
        v2_path.relative_to(publisher.docroot).as_posix(), v1_path.relative_to(publisher.docroot).as_posix(),
        "data/world.pak"]
    assert result["totalBytes"] == v2_path.stat().st_size + v1_path.stat().st_size + len(WORLD_TEXT_NEW)


def launcher_built_at(commit):
    """Orvex-Launcher.exe built at commit with this build's URL and keys (git archive, then cmake), made once."""
    exe = harness.BUILD / f"launcher-{commit[:12]}.exe"
    if exe.exists():
        return exe
    cache = {line.split(":", 1)[0]: line.split("=", 1)[1] for line in (harness.BUILD / "CMakeCache.txt").read_text().splitlines()
             if line.startswith(("ORVEX_BASE_URL:", "ORVEX_MANIFEST_PUBLIC_KEYS:"))}
    with tempfile.TemporaryDirectory(dir=harness.BUILD) as work:
        source = os.path.join(work, "source")
        os.mkdir(source)
        archive = subprocess.Popen(["git", "-C", str(harness.ROOT), "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        assert archive.wait() == 0
        build = os.path.join(work, "build")
        subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-w64-x86_64.cmake", "-DCMAKE_BUILD_TYPE=Release",
                        "-DORVEX_BUILD_TESTS=OFF", f"-DORVEX_BASE_URL={cache['ORVEX_BASE_URL']}",
                        f"-DORVEX_MANIFEST_PUBLIC_KEYS={cache.get('ORVEX_MANIFEST_PUBLIC_KEYS', '')}"],
                       stdout=subprocess.DEVNULL, check=True)
        subprocess.run(["cmake", "--build", build, "--target", "Orvex-Launcher", "-j", str(os.cpu_count() or 1)],
                       stdout=subprocess.DEVNULL, check=True)
        shutil.copyfile(os.path.join(build, "Orvex-Launcher.exe"), exe.with_suffix(".tmp"))
        os.replace(exe.with_suffix(".tmp"), exe)
    return exe


def test_a_launcher_that_reads_version_1_alone_skips_the_v2_lines_and_updates_by_version_1(
        wine_clean, dist, publisher, tmp_path):
    old_launcher = launcher_built_at(VERSION_1_LAUNCHER)
    publisher.release(RELEASE_1)
    target = tmp_path / "Orvex"
    args = ["--dir", harness.windows_path(target), "--noexec"]
    assert wine_clean.start(exe=old_launcher, args=args).wait(60) == 0
    publisher.release(RELEASE_2, older=[RELEASE_1], v2=True)
    text = (publisher.docroot / "deltas.txt").read_text()
    assert len([line for line in text.splitlines() if line.startswith("v2 ")]) == 2
    start = request_count(dist)
    _, log_start = launcher_log_tail(0)
    assert wine_clean.start(exe=old_launcher, args=args).wait(60) == 0

    installed = files_under(target)
    assert {path: installed[path] for path in RELEASE_2} == {**RELEASE_2, "settings/client.config": b"volume=5\n"}
    fetched = sorted(path for path, status, _ in requests_since(dist, start) if status == 200)
    assert fetched == sorted(["manifest.txt", "deltas.txt"] + [
        f"deltas/{sha(RELEASE_1[p])}-{sha(RELEASE_2[p])}.delta" for p in ("data/world.pak", "bin/engine.dll")])
    log, _ = launcher_log_tail(log_start)
    assert "delta failed" not in log
    for path in ("data/world.pak", "bin/engine.dll"):
        size = publisher.delta_path(RELEASE_1[path], RELEASE_2[path]).stat().st_size
        assert f"{path} ({len(RELEASE_2[path])}) delta {size}" in log
