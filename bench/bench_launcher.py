"""The real Orvex-Launcher.exe against bare programs of our own, side by side in one Wine session
under Xvfb, against one nginx on loopback.

The launcher is timed from outside, start to exit, with `--dir <folder> --noexec`, and every figure
is net of a run of the same launcher that has nothing to fetch (the same manifest, every file
already in place): that run pays the process start, the first request's certificate-store cost,
the manifest, the self-copy and the window's destruction (about 2 s under Xvfb without a window
manager), so the difference is the work itself. The bare programs pay their first request before
their clock starts, for the same reason.

Rows: 1 GiB on a quiet machine and under a load this script makes (one spinning process per core,
and a program rewriting a large file on the same disk), 1 GiB with a sha256 manifest entry, 2000
files of 4 KiB, the selection over 100000 up-to-date entries, the first frame on the screen against a
no-op GUI program, the peak working set during 1 GiB, and the shipped file's size.
"""
import hashlib
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import harness
from programs import sparse_file, wine_json

import summary

DATA = harness.BUILD / "bench-launcher"
BENCH = harness.BUILD / "bench"
KEYED_LAUNCHER = harness.SUPPORT / "Orvex-Launcher-keyed.exe"  # the tests' keys built in
# While iterating, a shorter run: ORVEX_BENCH_MIB (the big file's size), ORVEX_BENCH_ROUNDS, and
# ORVEX_BENCH_ROWS (a comma list of quiet, load, small, select, paint). The defaults give the full table.
BIG = int(os.environ.get("ORVEX_BENCH_MIB", "1024")) << 20
BIG_NAME = "1g.bin" if BIG == 1 << 30 else f"{BIG >> 20}m.bin"
BIG_LABEL = "1 GiB" if BIG == 1 << 30 else f"{BIG >> 20} MiB"
ROWS = set(os.environ.get("ORVEX_BENCH_ROWS", "quiet,load,small,select,paint").split(","))
SMALL_FILES = 2000
SMALL_SIZE = 4096
SELECT_FILES = 100000
SELECT_FOLDERS = 100
ROUNDS = int(os.environ.get("ORVEX_BENCH_ROUNDS", "3"))
PAINT_ROUNDS = 5
MB = 1_000_000
MIB = 1 << 20

# One core's worth of busy work, and a writer that keeps rewriting 1 GiB on the benchmark's disk
# (synced every 64 MiB, so that the writes reach the disk instead of waiting in the page cache).
SPINNER = "while True: pass"
WRITER = """
import os, sys
block = b"\\xa5" * (1 << 20)
with open(sys.argv[1], "wb", buffering=0) as f:
    while True:
        for i in range(1024):
            f.write(block)
            if i % 64 == 63:
                os.fsync(f.fileno())
        f.seek(0)
"""


class Load:
    """The fixed load of the loaded rows, started and stopped by this script, by PID."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.procs = []

    def __enter__(self):
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs = [subprocess.Popen([sys.executable, "-c", SPINNER], **quiet) for _ in range(os.cpu_count() or 1)]
        self.procs.append(subprocess.Popen([sys.executable, "-c", WRITER, str(self.scratch)], **quiet))
        harness.wait_until(lambda: self.scratch.exists() and self.scratch.stat().st_size > 64 * MIB, 60,
                           what="the disk writer to get going")
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            harness.stop_process(proc)
        self.scratch.unlink(missing_ok=True)


class Run:
    def __init__(self, seconds, tail, peak, private):
        self.seconds = seconds  # start to exit
        self.tail = tail        # from the self-copy (the last thing before the window goes) to exit
        self.peak = peak        # peak resident set of the launcher's process (what Wine reports as its
                                # peak working set), bytes
        self.private = private  # largest anonymous resident memory seen (sampled every 10 ms), bytes


def resident(pid):
    """(peak resident set, anonymous resident set) of a process, bytes."""
    values = {"VmHWM:": 0, "RssAnon:": 0}
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            key = line.split(maxsplit=1)[0] if line else ""
            if key in values:
                values[key] = int(line.split()[1]) * 1024
    except OSError:
        pass
    return values["VmHWM:"], values["RssAnon:"]


def run_launcher(env, target, timeout=900, exe=None):
    """One launcher run on target; its self-copy marks the end of the work, its exit the end."""
    copy = target / "Orvex-Launcher.exe"
    copy.unlink(missing_ok=True)
    start = time.monotonic()
    proc = subprocess.Popen(["wine", str(exe or harness.LAUNCHER), "--dir", harness.windows_path(target), "--noexec"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    copied, peak, private = None, 0, 0
    try:
        while proc.poll() is None:
            if copied is None and copy.exists():
                copied = time.monotonic()
            high, anonymous = resident(proc.pid)
            peak, private = max(peak, high), max(private, anonymous)
            if time.monotonic() - start > timeout:
                raise TimeoutError("the launcher did not finish")
            time.sleep(0.01)
    finally:
        harness.stop_process(proc)
    end = time.monotonic()
    assert proc.returncode == 0 and copied is not None, f"launcher exit {proc.returncode}, self-copy {copied}"
    return Run(end - start, end - copied, peak, private)


def zeros_sha256(size):
    """The SHA-256 of size zero bytes, computed once and kept beside the data."""
    stamp = DATA / f"zeros-{size}.sha256"
    if not stamp.exists():
        digest, block = hashlib.sha256(), bytes(MIB)
        for _ in range(size // MIB):
            digest.update(block)
        stamp.write_text(digest.hexdigest())
    return stamp.read_text().strip()


def prepare_small(dist):
    names = [f"small/d{i % 20:02d}/f{i:05d}.bin" for i in range(SMALL_FILES)]
    stamp = dist / "small" / ".ready"
    if not stamp.exists():
        shutil.rmtree(dist / "small", ignore_errors=True)
        for name in names:
            (dist / name).parent.mkdir(parents=True, exist_ok=True)
            (dist / name).write_bytes(os.urandom(SMALL_SIZE))
        stamp.write_text("ok")
    listing = DATA / "small-list.txt"
    listing.write_text("\n".join(names) + "\n")
    return names, listing


def prepare_select():
    tree = DATA / "select"
    names = [f"folder{i % SELECT_FOLDERS:03d}/file{i:06d}.dat" for i in range(SELECT_FILES)]
    stamp = DATA / "select.ready"
    if not stamp.exists():
        shutil.rmtree(tree, ignore_errors=True)
        for folder in range(SELECT_FOLDERS):
            (tree / f"folder{folder:03d}").mkdir(parents=True)
        for name in names:
            (tree / name).touch()
        stamp.write_text("ok")
    return tree, names


def pe_facts(path):
    """(size in bytes, stripped): no COFF symbol table and no debug sections."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    # The COFF header follows "PE\0\0": machine, sections, time stamp, symbol table, symbols, optional header size.
    _, sections, _, symbol_pointer, symbol_count, optional_size = struct.unpack_from("<HHIIIH", data, pe + 4)
    table = pe + 24 + optional_size
    names = [data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") for i in range(sections)]
    # Long section names (/4, /19, ...) point into the symbol string table: only debug sections use them here.
    debug = [n for n in names if n.startswith(b".debug") or n.startswith(b"/")]
    return len(data), symbol_pointer == 0 and symbol_count == 0 and not debug


def best(values):
    return min(values)


def mbps(seconds):
    return BIG / seconds / MB


def transfer_rounds(env, dist, out, base, with_hash):
    """Rounds of: bare, launcher, launcher with a hashed entry, launcher with nothing to fetch,
    interleaved so that any disturbance hits each alike. Returns the lists of seconds."""
    plain = f"{BIG_NAME}|{BIG}\n"
    hashed = f"{BIG_NAME}|{BIG} sha256={zeros_sha256(BIG)}\n"
    target = out / "big"
    times = {"bare": [], "launcher": [], "hashed": [], "nofetch": [], "tail": [], "tail nofetch": []}
    peaks = {"launcher": [], "nofetch": [], "private": [], "private nofetch": []}
    for _ in range(ROUNDS):
        b = wine_json(env, "bare_launcher.exe", "fetch", base + "manifest.txt", base + BIG_NAME,
                      harness.windows_path(out / "bare-big.bin"))
        assert b["bytes"] == BIG and (out / "bare-big.bin").stat().st_size == BIG, b
        (out / "bare-big.bin").unlink()
        times["bare"].append(b["seconds"])
        variants = [("launcher", plain)] + ([("hashed", hashed)] if with_hash else [])
        for name, manifest in variants:
            (dist / "manifest.txt").write_text(manifest)
            shutil.rmtree(target, ignore_errors=True)
            r = run_launcher(env, target)
            assert (target / BIG_NAME).stat().st_size == BIG
            times[name].append(r.seconds)
            if name == "launcher":
                times["tail"].append(r.tail)
                peaks["launcher"].append(r.peak)
                peaks["private"].append(r.private)
        (dist / "manifest.txt").write_text(plain)
        n = run_launcher(env, target)  # the big file is in place: nothing to fetch
        times["nofetch"].append(n.seconds)
        times["tail nofetch"].append(n.tail)
        peaks["nofetch"].append(n.peak)
        peaks["private nofetch"].append(n.private)
    shutil.rmtree(target, ignore_errors=True)
    return times, peaks


def report_transfer(label, times):
    net = best(times["launcher"]) - best(times["nofetch"])
    print(f"{label}: launcher start to exit best {best(times['launcher']):.2f} s, nothing to fetch "
          f"{best(times['nofetch']):.2f} s, net {net:.2f} s = {mbps(net):.1f} MB/s; bare {best(times['bare']):.2f} s "
          f"= {mbps(best(times['bare'])):.1f} MB/s")
    print(f"    all rounds, s: launcher {fmt(times['launcher'])}; nothing to fetch {fmt(times['nofetch'])}; "
          f"bare {fmt(times['bare'])}")
    print(f"    self-copy to exit, s: with the transfer {fmt(times['tail'])}; nothing to fetch "
          f"{fmt(times['tail nofetch'])}")
    return net


def fmt(values):
    return " ".join(f"{v:.2f}" for v in values)


def measure_quiet(env, dist, out, base):
    """The big file on a quiet machine, with and without a hashed entry, and the memory it takes."""
    quiet, peaks = transfer_rounds(env, dist, out, base, with_hash=True)
    net = report_transfer(f"{BIG_LABEL}, quiet", quiet)
    summary.add(f"{BIG_LABEL}, quiet: launcher vs bare WinHTTP loop", f"{mbps(net):.1f} MB/s",
                f"{mbps(best(quiet['bare'])):.1f} MB/s", f"{best(quiet['bare']) / net:.2f}x", ">= 1.2x",
                best(quiet["bare"]) / net >= 1.2)
    hashed_net = best(quiet["hashed"]) - best(quiet["nofetch"])
    print(f"{BIG_LABEL} with a sha256 entry: best {best(quiet['hashed']):.2f} s, net {hashed_net:.2f} s "
          f"= {mbps(hashed_net):.1f} MB/s (rounds {fmt(quiet['hashed'])})")
    summary.add(f"{BIG_LABEL} with sha256= vs without", f"{mbps(hashed_net):.1f} MB/s", f"{mbps(net):.1f} MB/s",
                f"{net / hashed_net:.2f}x", ">= 0.95x", net / hashed_net >= 0.95)
    peak, still = max(peaks["launcher"]), max(peaks["nofetch"])
    private, private_still = max(peaks["private"]), max(peaks["private nofetch"])
    print(f"peak resident set: during {BIG_LABEL} {peak / MIB:.1f} MiB, with nothing to fetch {still / MIB:.1f} MiB "
          f"(growth {(peak - still) / MIB:+.1f} MiB); anonymous memory {private / MIB:.1f} MiB against "
          f"{private_still / MIB:.1f} MiB")
    # The working set counts the mapped pages of Wine's DLL images as well; the anonymous part is
    # the process's own memory (heaps, the window's bitmaps, the decoded pictures, the buffers).
    summary.add(f"peak working set during {BIG_LABEL} (vs nothing to fetch)", f"{peak / MIB:.1f} MiB",
                f"{still / MIB:.1f} MiB", f"{(peak - still) / MIB:+.1f} MiB", "flat (<= +2 MiB), <= 32 MiB",
                peak - still <= 2 * MIB and peak <= 32 * MIB)
    summary.add("  of it anonymous (private) memory", f"{private / MIB:.1f} MiB", f"{private_still / MIB:.1f} MiB",
                f"{(private - private_still) / MIB:+.1f} MiB", "flat (<= +2 MiB), <= 32 MiB",
                private - private_still <= 2 * MIB and private <= 32 * MIB)


@contextmanager
def bench_session(nginx_dir):
    """One Wine session under Xvfb, and nginx on the port built into the launcher serving DATA/www."""
    certs = harness.certificates()
    with harness.wine_session() as session:
        server = harness.distribution_server(DATA / "www", harness.TEST_PORT, certs["trusted"], nginx_dir)
        try:
            yield session, server
        finally:
            server.nginx.stop()


def measure(env, dist, out, base):
    """Every row named in ROWS, into the summary table."""
    small_names, small_list = prepare_small(dist)
    tree, select_names = prepare_select()

    if "quiet" in ROWS:
        measure_quiet(env, dist, out, base)
    if "load" in ROWS:
        # The big file under the fixed load.
        with Load(out / "load-writer.bin"):
            loaded, _ = transfer_rounds(env, dist, out, base, with_hash=False)
        net = report_transfer(f"{BIG_LABEL}, under load", loaded)
        summary.add(f"{BIG_LABEL}, under load: launcher vs bare", f"{mbps(net):.1f} MB/s",
                    f"{mbps(best(loaded['bare'])):.1f} MB/s", f"{best(loaded['bare']) / net:.2f}x", ">= 1.0x",
                    best(loaded["bare"]) / net >= 1.0)
    if "small" in ROWS:
        measure_small(env, dist, out, base, small_names, small_list)
    if "select" in ROWS:
        measure_select(env, dist, out, base, small_names, tree, select_names)
    if "paint" in ROWS:
        measure_first_paint(env)


def measure_small(env, dist, out, base, small_names, small_list):
    """2000 files of 4 KiB."""
    (dist / "manifest.txt").write_text("".join(f"{n}|{SMALL_SIZE}\n" for n in small_names))
    full, nofetch, bare = [], [], []
    for _ in range(ROUNDS):
        install = out / "small-launcher"
        shutil.rmtree(install, ignore_errors=True)
        full.append(run_launcher(env, install).seconds)
        assert all((install / n).stat().st_size == SMALL_SIZE for n in small_names[::97])
        nofetch.append(run_launcher(env, install).seconds)
        shutil.rmtree(install)
        bare_dir, bare_log = out / "small-bare", out / "small-bare.log"
        shutil.rmtree(bare_dir, ignore_errors=True)
        b = wine_json(env, "bare_launcher.exe", "many", base + "manifest.txt", base,
                      harness.windows_path(small_list), harness.windows_path(bare_dir),
                      harness.windows_path(bare_log))
        assert b["bytes"] == SMALL_FILES * SMALL_SIZE, b
        bare.append(b["seconds"])
        shutil.rmtree(bare_dir)
        bare_log.unlink()
    net = best(full) - best(nofetch)
    print(f"2000 x 4 KiB: launcher {fmt(full)} s, nothing to fetch {fmt(nofetch)} s, net {net:.2f} s = "
          f"{SMALL_FILES / net:.0f} files/s; bare {fmt(bare)} s = {SMALL_FILES / best(bare):.0f} files/s")
    summary.add("2000 x 4 KiB: launcher vs bare per-file loop", f"{SMALL_FILES / net:.0f} files/s",
                f"{SMALL_FILES / best(bare):.0f} files/s", f"{best(bare) / net:.2f}x", ">= 0.9x",
                best(bare) / net >= 0.9)


def measure_select(env, dist, out, base, small_names, tree, select_names):
    """Selection over 100000 up-to-date entries, against a one-entry manifest."""
    whole = "".join(f"{n}|0\n" for n in select_names)
    full, nofetch, bare, engine = [], [], [], []
    for _ in range(ROUNDS):
        (dist / "manifest.txt").write_text(whole)
        full.append(run_launcher(env, tree).seconds)
        (dist / "manifest.txt").write_text(f"{select_names[0]}|0\n")
        nofetch.append(run_launcher(env, tree).seconds)
        (dist / "manifest.txt").write_text(whole)
        b = wine_json(env, "bare_launcher.exe", "select", base + small_names[0], base + "manifest.txt",
                      harness.windows_path(tree))
        assert b["found"] == SELECT_FILES, b
        bare.append(b)
        e = wine_json(env, "engine_bench.exe", "select", harness.windows_path(dist / "manifest.txt"),
                      harness.windows_path(tree))
        assert e["entries"] == SELECT_FILES and e["pending"] == 0, e
        engine.append(e)
    (tree / "Orvex-Launcher.exe").unlink(missing_ok=True)
    net = best(full) - best(nofetch)
    bare_best = min(b["seconds"] for b in bare)
    print(f"selection of {SELECT_FILES} up-to-date entries: launcher {fmt(full)} s, one entry {fmt(nofetch)} s, "
          f"net {net:.3f} s; bare fetch + split + attributes {bare_best:.3f} s (of which the fetch "
          f"{min(b['fetchSeconds'] for b in bare):.3f} s)")
    (DATA / "select-list.txt").write_text("\n".join(select_names) + "\n")
    attrs = wine_json(env, "bare_winhttp.exe", "attrs", harness.windows_path(tree),
                      harness.windows_path(DATA / "select-list.txt"))
    sel = min(e["seconds"] for e in engine)
    print(f"    engine alone: parse {min(e['parseSeconds'] for e in engine):.3f} s, SelectCandidates {sel:.3f} s; "
          f"bare GetFileAttributesExW loop {attrs['seconds']:.3f} s")
    summary.add("100000 up-to-date entries: launcher vs bare fetch+attributes", f"{net:.3f} s",
                f"{bare_best:.3f} s", f"{net / bare_best:.2f}x", "<= 1.1x", net / bare_best <= 1.1)
    summary.add("  (engine only: SelectCandidates vs bare attribute loop)", f"{sel:.3f} s", f"{attrs['seconds']:.3f} s",
                f"{sel / attrs['seconds']:.2f}x", "<= 1.1x", sel / attrs["seconds"] <= 1.1)
    if KEYED_LAUNCHER.exists():
        measure_signed_select(env, dist, tree, select_names)


def raw_signature(manifest):
    """The manifest signed with the tests' first key, as the 64 bytes r then s the launcher reads."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", str(harness.BUILD / "test-keys" / "key1.pem")],
                         input=manifest, stdout=subprocess.PIPE, check=True, timeout=30).stdout
    at, raw = 2 if der[1] < 0x80 else 2 + (der[1] & 0x7F), b""
    for _ in range(2):
        length = der[at + 1]
        raw += der[at + 2:at + 2 + length].lstrip(b"\0").rjust(32, b"\0")
        at += 2 + length
    return raw


def measure_signed_select(env, dist, tree, select_names):
    """The same 100000 up-to-date entries, signed and hashed: the launcher with the tests' keys built
    in (which fetches the signature, hashes the manifest as it streams in and verifies it) against
    the one without keys, on the same manifest."""
    empty = hashlib.sha256(b"").hexdigest()
    manifest = ("#expires=2099-12-31T23:59:59Z\n" + "".join(f"{n}|0 sha256={empty}\n" for n in select_names)).encode()
    (dist / "manifest.txt").write_bytes(manifest)
    (dist / "manifest.txt.sig").write_bytes(raw_signature(manifest))
    keyed, plain = [], []
    try:
        for _ in range(ROUNDS):
            keyed.append(run_launcher(env, tree, exe=KEYED_LAUNCHER).seconds)
            plain.append(run_launcher(env, tree).seconds)
    finally:
        (dist / "manifest.txt.sig").unlink()
        (tree / "Orvex-Launcher.exe").unlink(missing_ok=True)
        # The first of these runs hashed every file and recorded it; the other rows start without a record.
        (tree / harness.RECORD).unlink(missing_ok=True)
    extra = best(keyed) - best(plain)
    print(f"signed manifest of {SELECT_FILES} entries ({len(manifest) / MB:.1f} MB): keyed launcher {fmt(keyed)} s, "
          f"without keys {fmt(plain)} s: the signature costs a run {extra * 1000:+.0f} ms")
    summary.add(f"  signed {SELECT_FILES // 1000}k entries: keyed launcher vs one without keys", f"{best(keyed):.3f} s",
                f"{best(plain):.3f} s", f"{extra * 1000:+.0f} ms", "", None)


def measure_first_paint(env):
    """Start to first frame on the screen, through the same harness for both programs: five runs
    of each, interleaved, compared by their medians."""
    first_paint = lambda program: wine_json(env, "first_paint.exe", harness.windows_path(program))
    ours, noop = [], []
    for _ in range(PAINT_ROUNDS):
        r = first_paint(harness.LAUNCHER)
        n = first_paint(BENCH / "noop_window.exe")
        assert r["changed"] and n["changed"], (r, n)
        ours.append(r["seconds"])
        noop.append(n["seconds"])
    ratio = statistics.median(ours) / statistics.median(noop)
    ms = lambda values: " ".join(f"{v * 1000:.0f}" for v in values)
    print(f"start to first frame on the screen: launcher {ms(ours)} ms; no-op window {ms(noop)} ms; "
          f"medians {statistics.median(ours) * 1000:.0f} ms against {statistics.median(noop) * 1000:.0f} ms")
    summary.add("start to first frame: launcher vs no-op window (medians of 5)",
                f"{statistics.median(ours) * 1000:.0f} ms", f"{statistics.median(noop) * 1000:.0f} ms",
                f"{ratio:.2f}x", "<= 1.4x", ratio <= 1.4)


def main():
    www = DATA / "www"
    dist = www / harness.BASE_PATH.strip("/")
    out = DATA / "out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    sparse_file(dist / BIG_NAME, BIG)
    try:
        with bench_session(DATA / "nginx") as (session, server):
            measure(session.env, server.root, out, server.base_url)
    finally:
        shutil.rmtree(out, ignore_errors=True)
    size, stripped = pe_facts(harness.LAUNCHER)
    print(f"shipped executable: {size} bytes, {'stripped' if stripped else 'NOT stripped'}")
    summary.add("the shipped executable", f"{size / MIB:.2f} MiB{'' if stripped else ', not stripped'}", "1.00 MiB",
                "", "stripped, <= 1 MiB", stripped and size <= MIB)


if __name__ == "__main__":
    main()
