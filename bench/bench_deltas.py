"""Updates by delta with the real Orvex-Launcher.exe on a link like a player's (bench/link.py: 20 ms
round trip and 100 Mbit/s each way unless ORVEX_LINK_RTT_MS / ORVEX_LINK_MBIT say otherwise).

The player has the 1 GiB base of bench_delta_tool (random bytes, made once in build/bench-delta),
known to the install record; the new release is one of that benchmark's three targets: 10
scattered 1 MiB regions rewritten, 1 MiB inserted near the start, entirely new content. The deltas
are made by the publisher's tool, as a publisher makes them. For each case, in one run:

  - today: the update with no index on the server (the whole file, as every launcher before deltas);
  - with deltas: the same update with the tool's index and deltas published beside the manifest.

Rows: the bytes on the wire of the update with deltas (nginx's $body_bytes_sent over every request
of the run: manifest, index, delta), against the bytes that changed plus the manifest and index;
the update's time against today's; for the new content, the update's time against today's (no
delta may be published, and the index must cost next to nothing). And, after the link is down,
applying the scattered delta on loopback (the run net of a run with nothing to fetch) against
bare_hash.exe hashing the target alone under the same Wine.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import harness
import bench_launcher
from bench_delta_tool import DATA, LABEL, MIB, PAK_CASE, REGIONS, SIZE, make_files, pak_files, reference_tool
from link import player_link

import summary

RTT_MS = float(os.environ.get("ORVEX_LINK_RTT_MS", "20"))
RATE_MBIT = float(os.environ.get("ORVEX_LINK_MBIT", "100"))
TOOL = harness.ROOT / "tools" / "orvex-manifest"
NAME = "data.pak"
SPEED_UP_GOAL = 8.0


def file_sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb", buffering=0) as stream:
        while block := stream.read(8 * MIB):
            digest.update(block)
    return digest.hexdigest()


def sha256_of(path):
    """A data file's SHA-256, remembered beside it (keyed by its size and time) across benchmark runs."""
    stat = path.stat()
    memo = path.with_suffix(".sha256.json")
    key = [stat.st_size, stat.st_mtime_ns]
    if memo.exists():
        saved = json.loads(memo.read_text())
        if saved["key"] == key:
            return saved["sha256"]
    digest = file_sha256(path)
    memo.write_text(json.dumps({"key": key, "sha256": digest}))
    return digest


def manifest_line(path):
    return f"{NAME}|{path.stat().st_size} sha256={sha256_of(path)}\n"


def deltas_for(base, name):
    """The folder holding what the tool published for base -> the case's target (deltas.txt and
    deltas/, possibly neither), made once."""
    made = DATA / f"published-{name}-{SIZE // MIB}"
    if (made / "done").exists():
        return made
    shutil.rmtree(made, ignore_errors=True)
    old, new = DATA / f"old-{name}", DATA / f"new-{name}"
    for side, source in ((old, base), (new, DATA / f"{name}-{SIZE // MIB}.bin")):
        shutil.rmtree(side, ignore_errors=True)
        side.mkdir(parents=True)
        os.link(source, side / NAME)
    done = subprocess.run([sys.executable, str(TOOL), "delta", "-q", old, new, made], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"orvex-manifest delta failed: {done.stderr.decode(errors='replace')}")
    shutil.rmtree(old)
    shutil.rmtree(new)
    (made / "done").write_text("")
    return made


class Player:
    """An install folder holding the base, as a run of the launcher left it: the record knows the
    file, so a later run knows its hash without reading it. Reset by linking the same base (the same
    file, so the same size and time) and putting the record back."""

    def __init__(self, link, base, folder):
        self.link, self.base, self.folder = link, base, folder
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        os.link(base, folder / NAME)
        publish(link, base)
        run_launcher(link, folder)  # hashes the file once ("Проверка: ") and records it
        self.record = (folder / harness.RECORD).read_bytes()

    def reset(self):
        (self.folder / NAME).unlink(missing_ok=True)
        os.link(self.base, self.folder / NAME)
        (self.folder / harness.RECORD).write_bytes(self.record)


def publish(link, target, published=None):
    """The release with target as its file: the file and its manifest, and the tool's index and
    deltas when published is given (nothing else on the server otherwise)."""
    for stale in ("deltas.txt", "deltas", NAME):
        path = link.dist / stale
        if path.is_dir():
            shutil.rmtree(path)
        else:
            path.unlink(missing_ok=True)
    os.link(target, link.dist / NAME)
    if published:
        if (published / "deltas").exists():
            shutil.copytree(published / "deltas", link.dist / "deltas")
        if (published / "deltas.txt").exists():
            shutil.copy(published / "deltas.txt", link.dist / "deltas.txt")
    (link.dist / "manifest.txt").write_text(manifest_line(target))


def run_launcher(link, folder, timeout=1800):
    """Seconds from start to exit of one launcher run on folder."""
    (folder / "Orvex-Launcher.exe").unlink(missing_ok=True)
    start = time.monotonic()
    done = link.run(link.wine(harness.LAUNCHER, "--dir", harness.windows_path(folder), "--noexec"), timeout=timeout)
    seconds = time.monotonic() - start
    assert done.returncode == 0, f"launcher exit {done.returncode}"
    assert (folder / "Orvex-Launcher.exe").exists(), "the launcher did not finish its run"
    return seconds


def timed_update(link, player, target, published):
    """(seconds, {path below the base URL: bytes sent}) of one update from the player's base to target."""
    publish(link, target, published)
    player.reset()
    link.clear_log()
    seconds = run_launcher(link, player.folder)
    sent = {}
    for request in link.requests():
        path = request["target"][len(harness.BASE_PATH):]
        sent[path] = sent.get(path, 0) + request["bytes"]
    assert file_sha256(player.folder / NAME) == sha256_of(target), "the update did not give the target"
    return seconds, sent


def delta_cases(link, player, base):
    cases = [("scattered", f"{REGIONS} scattered 1 MiB regions rewritten", REGIONS * MIB, 1.02),
             ("inserted", "1 MiB inserted near the start", MIB, 1.1)]
    for name, what, changed, allowance in cases:
        target = DATA / f"{name}-{SIZE // MIB}.bin"
        published = deltas_for(base, name)
        today, today_sent = timed_update(link, player, target, None)
        assert today_sent.get(NAME) == target.stat().st_size, today_sent
        with_deltas, sent = timed_update(link, player, target, published)
        assert NAME not in sent, f"the whole file was fetched: {sent}"
        wire = sum(sent.values())
        overhead = sent.get("manifest.txt", 0) + sent.get("deltas.txt", 0)
        goal = allowance * changed + overhead
        print(f"{LABEL}, {what}: with deltas {with_deltas:.2f} s, {wire} bytes on the wire ({sent}); "
              f"today {today:.2f} s, {sum(today_sent.values())} bytes")
        summary.add(f"link: {LABEL}, {what}: bytes on the wire", f"{wire / MIB:.3f} MiB",
                    f"{changed / MIB:.0f} MiB changed + {overhead} B manifest and index", f"{wire / (changed + overhead):.3f}x",
                    f"<= {goal / MIB:.3f} MiB", wire <= goal)
        summary.add(f"link: {LABEL}, {what}: update time", f"{with_deltas:.2f} s", f"{today:.2f} s (no deltas)",
                    f"{today / with_deltas:.1f}x faster", f">= {SPEED_UP_GOAL:g}x", today / with_deltas >= SPEED_UP_GOAL)


class Loopback:
    """The harness's nginx on loopback and its Wine session, with the link's interface: applying a
    delta is measured where its 10 MiB cost next to nothing on the wire, so that the figure is the
    applying and not the link (which the update times above include)."""

    def __init__(self, session, server):
        self.session, self.server = session, server
        self.dist = server.root

    def wine(self, program, *args):
        return ["wine", str(program), *map(str, args)]

    def run(self, argv, timeout=1800):
        return harness.run_captured(argv, env=self.session.env, timeout=timeout)

    def clear_log(self):
        self.server.nginx.access_log.write_text("")

    def requests(self):
        return [{"target": target, "bytes": 0} for _, target, _ in self.server.requests()]


def apply_row(base):
    """Applying the scattered delta (a run net of a run with nothing to fetch) against bare_hash.exe
    hashing the target alone, under the same Wine, best of two each."""
    target = DATA / f"scattered-{SIZE // MIB}.bin"
    published = deltas_for(base, "scattered")
    with harness.wine_session() as session:
        server = harness.distribution_server(harness.ENV_DIR / "www", harness.TEST_PORT,
                                             harness.certificates()["trusted"], harness.ENV_DIR / "nginx")
        try:
            server.reset()
            loop = Loopback(session, server)
            out = harness.BUILD / "bench-deltas-loopback"
            player = Player(loop, base, out)
            applying, nothing = [], []
            for _ in range(2):
                applying.append(timed_update(loop, player, target, published)[0])
                nothing.append(run_launcher(loop, player.folder))
            hashing = []
            for _ in range(2):
                done = loop.run(loop.wine(harness.BUILD / "bench" / "bare_hash.exe", harness.windows_path(target)))
                line = [text for text in done.stdout.decode().splitlines() if text.startswith("{")][-1]
                hashing.append(json.loads(line)["seconds"])
        finally:
            server.reset()
            server.stop()
            shutil.rmtree(harness.BUILD / "bench-deltas-loopback", ignore_errors=True)
    net = min(applying) - min(nothing)
    hash_seconds = min(hashing)
    size = target.stat().st_size
    print(f"applying the scattered delta on loopback: runs {applying}, nothing to fetch {nothing}: {net:.2f} s net = "
          f"{size / net / MIB:.0f} MiB/s; bare_hash of the target {hashing} s = {size / hash_seconds / MIB:.0f} MiB/s")
    summary.add(f"{LABEL}, applying the scattered delta vs hashing the target (loopback, Wine)",
                f"{size / net / MIB:.0f} MiB/s", f"{size / hash_seconds / MIB:.0f} MiB/s (bare_hash)",
                f"{hash_seconds / net:.2f}x", ">= 0.8x", hash_seconds / net >= 0.8)


def published_pak(tool, label):
    """The folder holding what tool published for the pak pair of bench_delta_tool, made in every run
    (a second each), so that it is the tool as it is now."""
    old_file, new_file = pak_files()
    made = DATA / f"published-pak-{label}"
    shutil.rmtree(made, ignore_errors=True)
    sides = [DATA / f"pak-{label}-old", DATA / f"pak-{label}-new"]
    for side, source in zip(sides, (old_file, new_file)):
        shutil.rmtree(side, ignore_errors=True)
        side.mkdir(parents=True)
        os.link(source, side / NAME)
    done = subprocess.run([sys.executable, str(tool), "delta", "-q", *sides, made], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"orvex-manifest delta failed: {done.stderr.decode(errors='replace')}")
    for side in sides:
        shutil.rmtree(side)
    return made


WHOSE = {"v2": "this tool's version 2", "v1": "this tool's version 1", "today": "today's tool's"}


def version_1_only(published):
    """A copy of a published folder without its version 2 deltas and lines, made once."""
    made = published.with_name(published.name + "-v1")
    if (made / "done").exists():
        return made
    shutil.rmtree(made, ignore_errors=True)
    shutil.copytree(published, made, ignore=shutil.ignore_patterns("*.delta2"))
    index = made / "deltas.txt"
    index.write_text("".join(line for line in index.read_text().splitlines(keepends=True) if not line.startswith("v2 ")))
    return made


def pak_apply_memory_row():
    """The launcher's anonymous memory while it applies the pak's delta (this tool's version 2 delta,
    which the launcher prefers, its version 1 delta alone, and the delta of the tool before its finer
    matching, whose many more literal bytes and far fewer ops the same loop reads), above a run of
    the same launcher with nothing to fetch; loopback, under Wine."""
    old_file, new_file = pak_files()
    ours = published_pak(TOOL, "ours")
    deltas = {"v2": ours, "v1": version_1_only(ours), "today": published_pak(reference_tool(), "today")}
    private, seconds = {}, {}
    with harness.wine_session() as session:
        server = harness.distribution_server(harness.ENV_DIR / "www", harness.TEST_PORT,
                                             harness.certificates()["trusted"], harness.ENV_DIR / "nginx")
        try:
            server.reset()
            loop = Loopback(session, server)
            player = Player(loop, old_file, harness.BUILD / "bench-deltas-pak")
            for label, published in deltas.items():
                runs = []
                for _ in range(2):
                    publish(loop, new_file, published)
                    player.reset()
                    loop.clear_log()
                    applied = bench_launcher.run_launcher(session.env, player.folder)
                    fetched = [request["target"] for request in loop.requests()]
                    assert not any(target.endswith("/" + NAME) for target in fetched), f"the whole file came: {fetched}"
                    assert any(target.endswith(".delta2") for target in fetched) == (label == "v2"), fetched
                    assert file_sha256(player.folder / NAME) == sha256_of(new_file), "the update gave other bytes"
                    idle = bench_launcher.run_launcher(session.env, player.folder)
                    runs.append((applied.private, idle.private, applied.seconds - idle.seconds))
                private[label] = min(applied - idle for applied, idle, _ in runs)
                seconds[label] = min(net for _, _, net in runs)
                print(f"applying {WHOSE[label]} delta of the pak: anonymous memory {[r[0] / MIB for r in runs]} MiB, "
                      f"nothing to fetch {[r[1] / MIB for r in runs]} MiB; {[round(r[2], 2) for r in runs]} s net")
        finally:
            server.reset()
            server.stop()
            shutil.rmtree(harness.BUILD / "bench-deltas-pak", ignore_errors=True)
    ours, today = private["v1"], private["today"]
    summary.add(f"applying the delta of {PAK_CASE}: launcher's anonymous memory above a run with nothing to fetch",
                f"{ours / MIB:+.1f} MiB", f"{today / MIB:+.1f} MiB (today's tool's delta)", "",
                "<= +3 MiB", ours <= 3 * MIB)
    summary.add("  (for reference: applying that delta, net of a run with nothing to fetch)",
                f"{seconds['v1']:.2f} s", f"{seconds['today']:.2f} s (today's tool's delta)",
                f"{seconds['v1'] / seconds['today']:.2f}x", "", None)
    summary.add(f"applying the version 2 delta of {PAK_CASE}: launcher's anonymous memory above a run with nothing "
                "to fetch", f"{private['v2'] / MIB:+.1f} MiB", f"{ours / MIB:+.1f} MiB (its version 1 delta)", "",
                "<= +8 MiB", private["v2"] <= 8 * MIB)
    summary.add("  (for reference: applying the version 2 delta, net of a run with nothing to fetch)",
                f"{seconds['v2']:.2f} s", f"{seconds['v1']:.2f} s (its version 1 delta)",
                f"{seconds['v2'] / seconds['v1']:.2f}x", "", None)


def fresh_case(link, player, base):
    target = DATA / f"fresh-{SIZE // MIB}.bin"
    published = deltas_for(base, "fresh")
    listed = (published / "deltas.txt").read_text() if (published / "deltas.txt").exists() else ""
    published_any = any(line and not line.startswith("#") for line in listed.splitlines())
    today, _ = timed_update(link, player, target, None)
    with_index, sent = timed_update(link, player, target, published)
    print(f"{LABEL}, entirely new content: {'a delta was published' if published_any else 'no delta published'}; "
          f"with the index {with_index:.2f} s ({sent}), today {today:.2f} s")
    summary.add(f"link: {LABEL}, entirely new content: update time", f"{with_index:.2f} s",
                f"{today:.2f} s (no index)", f"{with_index / today:.3f}x", "<= 1.02x, no delta",
                with_index / today <= 1.02 and not published_any)


def main():
    base = make_files()
    with player_link(rtt_ms=RTT_MS, rate_mbit=RATE_MBIT) as link:
        out = link.dir / "out-deltas"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir(parents=True)
        print(f"link: {RTT_MS:g} ms round trip set (TCP connect measured {link.connect_ms():.1f} ms), "
              f"{RATE_MBIT:g} Mbit/s each way")
        try:
            player = Player(link, base, out / "player")
            delta_cases(link, player, base)
            fresh_case(link, player, base)
        finally:
            shutil.rmtree(out, ignore_errors=True)
            for stale in ("deltas.txt", "deltas", NAME, "manifest.txt"):
                path = link.dist / stale
                if path.is_dir():
                    shutil.rmtree(path)
                else:
                    path.unlink(missing_ok=True)
    apply_row(base)
    pak_apply_memory_row()


if __name__ == "__main__":
    main()
