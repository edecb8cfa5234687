"""Files whose bytes the player has under another path: a moved or renamed file is copied locally
(no GET), a file split off or moved and changed comes as a delta from another path's old file, a
file is read before the same run replaces it, a ".config" is never a source nor a base, and a
source that is not what the record says falls back to one whole download. The real tool publishes
the deltas (generate, then delta); the real launcher and engine apply them under Wine against nginx."""
import os

import harness
from harness import RECORD, EngineRuns as Runs, files_under
from test_deltas import (HEADER, KIB, Publisher, launcher_log_tail, random_bytes, request_count, requests_since,
                         rewritten, sha, tool)

import pytest

PAK = random_bytes(3 * 1024 * KIB, 50)
UI = {"ui/index.html": b"<html>Orvex</html>\n"}


@pytest.fixture
def publisher(dist, work_dir):
    return Publisher(dist.root, work_dir)


def fetched_since(dist, start):
    return sorted(path for path, status, _ in requests_since(dist, start) if status == 200)


def test_a_renamed_file_is_copied_locally_and_its_old_name_goes(wine_clean, dist, publisher, tmp_path):
    old = {**UI, "data/world.pak": PAK}
    new = {**UI, "data/maps/world-1.pak": PAK}
    publisher.release(old)
    target = tmp_path / "Orvex"
    args = ["--dir", harness.windows_path(target), "--noexec"]
    assert wine_clean.start(args=args).wait(60) == 0
    publisher.release(new, older=[old])
    start = request_count(dist)
    _, log_start = launcher_log_tail(0)
    assert wine_clean.start(args=args).wait(60) == 0

    assert {path: data for path, data in files_under(target).items() if path not in (RECORD, "Orvex-Launcher.exe")} == new
    assert list(target.rglob("*.part")) == []
    # nothing but the manifest crossed the wire: the file's bytes were in the folder already
    assert fetched_since(dist, start) == ["manifest.txt"]
    log, _ = launcher_log_tail(log_start)
    assert f"[1/1] data/maps/world-1.pak ({len(PAK)})" in log
    assert "copied data/maps/world-1.pak from data/world.pak" in log
    # the copy is recorded like a download: the next run fetches the manifest alone
    start = request_count(dist)
    assert wine_clean.start(args=args).wait(60) == 0
    assert fetched_since(dist, start) == ["manifest.txt"]


def test_a_copy_source_the_player_changed_behind_the_record_falls_back_to_one_download(
        probe, dist, publisher, work_dir):
    old = {**UI, "data/world.pak": PAK}
    new = {**UI, "data/world-2.pak": PAK}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    # Other bytes of the same size, the recorded time put back: only reading the bytes tells.
    source = runs.install_dir / "data/world.pak"
    stat = source.stat()
    changed = rewritten(PAK, [(1000 * KIB, 16)], 51)
    source.write_bytes(changed)
    os.utime(source, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    publisher.release(new, older=[old])
    start = request_count(dist)

    result, log = runs()
    assert (result["result"], result["errorText"]) == ("Succeeded", "")
    assert (runs.install_dir / "data/world-2.pak").read_bytes() == PAK
    assert "copy failed data/world-2.pak from data/world.pak source hash mismatch" in log
    assert "data/world-2.pak" in fetched_since(dist, start)
    # the copied bytes counted as the file's, then the whole file on top: never above the total
    assert result["totalBytes"] == 2 * len(PAK)
    assert result["downloadedBytes"] == result["totalBytes"]
    # the player's file is theirs now: it stays
    assert source.read_bytes() == changed
    assert list(runs.install_dir.rglob("*.part")) == []


def test_a_file_split_in_two_comes_as_two_deltas_from_the_old_file_which_goes_after(probe, dist, publisher, work_dir):
    first, second = random_bytes(2 * 1024 * KIB, 52), random_bytes(1536 * KIB, 53)
    old = {**UI, "data/big.pak": first + second}
    new = {**UI, "data/big-1.pak": rewritten(first, [(100 * KIB, 4 * KIB)], 54),
           "data/big-2.pak": rewritten(second, [(900 * KIB, 4 * KIB)], 55)}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(new, older=[old])
    deltas = {path: publisher.delta_path(old["data/big.pak"], new[path]) for path in ("data/big-1.pak", "data/big-2.pak")}
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert {p: d for p, d in files_under(runs.install_dir).items() if p != RECORD} == new
    assert fetched_since(dist, start) == sorted(
        ["manifest.txt", "deltas.txt"] + [delta.relative_to(publisher.docroot).as_posix() for delta in deltas.values()])
    for n, (path, delta) in enumerate(deltas.items(), 1):
        assert f"[{n}/2] {path} ({len(new[path])}) delta {delta.stat().st_size} base data/big.pak" in log
    assert "delta failed" not in " ".join(log)
    assert result["totalBytes"] == result["downloadedBytes"] == sum(d.stat().st_size for d in deltas.values())
    # the old file was read for both before it went
    assert "dropped file removed data/big.pak" in log


def test_deltas_from_another_path_come_in_version_2_first_then_version_1_of_the_same_base(
        probe, dist, publisher, work_dir):
    """Both versions of a pair whose base is another path's file: the version 2 delta first; the one
    that fails falls back to the version 1 delta from the same old file, not to the whole file."""
    first, second = random_bytes(2 * 1024 * KIB, 62), random_bytes(1536 * KIB, 63)
    old = {**UI, "data/big.pak": first + second}
    new = {**UI, "data/big-1.pak": rewritten(first, [(300 * KIB, 4 * KIB)], 64),
           "data/big-2.pak": rewritten(second, [(700 * KIB, 4 * KIB)], 65)}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(new, older=[old], v2=True)
    base = old["data/big.pak"]
    v2 = {path: publisher.delta_path(base, new[path], 2) for path in ("data/big-1.pak", "data/big-2.pak")}
    v1 = publisher.delta_path(base, new["data/big-1.pak"])
    assert all(v2[path].stat().st_size < publisher.delta_path(base, new[path]).stat().st_size for path in v2)
    spoiled = v2["data/big-1.pak"].read_bytes()[:HEADER.size + 40]
    v2["data/big-1.pak"].write_bytes(spoiled)
    index = publisher.docroot / "deltas.txt"
    listed = f"v2 {sha(new['data/big-1.pak'])} {sha(base)} "
    index.write_text("".join(listed + f"{len(spoiled)}\n" if line.startswith(listed) else line + "\n"
                             for line in index.read_text().splitlines()))
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert {p: d for p, d in files_under(runs.install_dir).items() if p != RECORD} == new
    assert fetched_since(dist, start) == sorted(["manifest.txt", "deltas.txt"] + [
        delta.relative_to(publisher.docroot).as_posix() for delta in (*v2.values(), v1)])
    failed = [line for line in log if line.startswith("delta failed")]
    assert len(failed) == 1 and failed[0].startswith("delta failed data/big-1.pak "), log
    assert f"[1/2] data/big-1.pak ({len(new['data/big-1.pak'])}) delta {len(spoiled)} base data/big.pak" in log
    assert (f"[2/2] data/big-2.pak ({len(new['data/big-2.pak'])}) delta {v2['data/big-2.pak'].stat().st_size} "
            "base data/big.pak") in log
    assert result["totalBytes"] == len(spoiled) + v1.stat().st_size + v2["data/big-2.pak"].stat().st_size


def test_a_file_is_made_from_an_old_file_before_the_same_run_replaces_that_file(probe, dist, publisher, work_dir):
    # z.pak, made from the old a.pak, comes after a.pak in the manifest: the run takes it first.
    a_old, a_new = random_bytes(2 * 1024 * KIB, 56), random_bytes(2 * 1024 * KIB, 57)
    z_new = rewritten(a_old, [(500 * KIB, 8 * KIB)], 58)
    old = {**UI, "data/a.pak": a_old}
    new = {**UI, "data/a.pak": a_new, "data/z.pak": z_new}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(new, older=[old])
    delta = publisher.delta_path(a_old, z_new)
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert {p: d for p, d in files_under(runs.install_dir).items() if p != RECORD} == new
    assert fetched_since(dist, start) == sorted(
        ["manifest.txt", "deltas.txt", "data/a.pak", delta.relative_to(publisher.docroot).as_posix()])
    placed = [line for line in log if line.startswith("[")]
    assert placed == [f"[1/2] data/z.pak ({len(z_new)}) delta {delta.stat().st_size} base data/a.pak",
                      f"[2/2] data/a.pak ({len(a_new)})"]
    assert not any(line.startswith("delta failed") for line in log)


def test_two_files_that_trade_places_are_fetched_whole_never_copied_from_a_replaced_file(
        probe, dist, publisher, work_dir):
    a, b = random_bytes(1024 * KIB, 59), random_bytes(1024 * KIB, 60)
    old = {**UI, "data/a.pak": a, "data/b.pak": b}
    new = {**UI, "data/a.pak": b, "data/b.pak": a}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    publisher.release(new, older=[old])
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert {p: d for p, d in files_under(runs.install_dir).items() if p != RECORD} == new
    assert "local sources given up: 2 files trade places" in log
    assert {"data/a.pak", "data/b.pak"} <= set(fetched_since(dist, start))
    assert not any(line.startswith("copied") for line in log)


def test_a_config_file_is_never_a_source_nor_a_base(probe, dist, publisher, work_dir):
    settings = random_bytes(256 * KIB, 61)
    patched = rewritten(settings, [(1000, 100)], 62)
    old = {**UI, "settings/client.config": settings}
    new = {**old, "data/copy.bin": settings, "data/patched.bin": patched}
    publisher.release(old)
    runs = Runs(probe, dist.base_url, work_dir)
    assert runs()[0]["result"] == "Succeeded"
    # A record that vouches for the .config (no launcher of ours writes one), and an index that
    # lists a delta from it: the run must use neither.
    config = runs.install_dir / "settings/client.config"
    filetime = config.stat().st_mtime_ns // 100 + 116444736000000000
    record = runs.install_dir / RECORD
    record.write_text(record.read_text() + f"file {len(settings)} {filetime} {sha(settings)} settings/client.config\n")
    publisher.release(new)
    from orvex_manifest import delta as orvex_delta
    _, _, size = orvex_delta.make_delta(publisher.docroot / "settings/client.config",
                                        publisher.docroot / "data/patched.bin", publisher.docroot)
    (publisher.docroot / "deltas.txt").write_text(f"{sha(patched)} {sha(settings)} {size}\n")
    start = request_count(dist)

    result, log = runs()
    assert result["result"] == "Succeeded"
    assert {p: d for p, d in files_under(runs.install_dir).items() if p != RECORD} == new
    assert fetched_since(dist, start) == ["data/copy.bin", "data/patched.bin", "deltas.txt", "manifest.txt"]
    assert not any(line.startswith("copied") or " delta " in line for line in log), log
