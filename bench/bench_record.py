"""What the install record costs the real Orvex-Launcher.exe, in one Wine session against nginx:

- the selection over 100000 up-to-date hashed entries with a fresh record, against today's selection
  of the same manifest: the same bytes with the hash field renamed (" sha257="), which the launcher
  reads as a size-only line, with no record to read;
- the first check of a 1 GiB file in place (no record yet), against a bare program hashing the same
  file with BCrypt through the same buffer size (bare_hash.exe);
- the peak anonymous (private) memory of the first of those two runs against the second.

Each launcher figure is net of a run of one entry with nothing to do, as in bench_launcher."""
import hashlib
import shutil

import harness
from programs import sparse_file, wine_json

import bench_launcher as bl
import summary

RECORD = harness.RECORD
# The selection's ratio is a difference of some tens of milliseconds between runs of seconds: more
# rounds than the transfers need, so that the best of each lies near the real figure.
SELECT_ROUNDS = max(bl.ROUNDS, 5)


def best(values):
    return min(values)


def measure_selection(env, dist, tree, names):
    empty = hashlib.sha256(b"").hexdigest()
    hashed = "".join(f"{n}|0 sha256={empty}\n" for n in names)
    twin = hashed.replace(" sha256=", " sha257=")  # read by size alone, as every line was before hashes
    one = f"{names[0]}|0\n"
    record, saved = tree / RECORD, bl.DATA / "select-record.state"
    (dist / "manifest.txt").write_text(hashed)
    record.unlink(missing_ok=True)
    first = bl.run_launcher(env, tree)  # every empty file hashed once: the record afterwards is fresh
    shutil.copyfile(record, saved)
    times = {"record": [], "today": [], "one": []}
    private = {"record": [], "today": []}
    try:
        for _ in range(SELECT_ROUNDS):
            shutil.copyfile(saved, record)
            (dist / "manifest.txt").write_text(hashed)
            r = bl.run_launcher(env, tree)
            assert record.read_bytes() == saved.read_bytes()  # nothing to write back
            times["record"].append(r.seconds)
            private["record"].append(r.private)
            record.unlink()
            (dist / "manifest.txt").write_text(twin)
            t = bl.run_launcher(env, tree)
            assert not record.exists()
            times["today"].append(t.seconds)
            private["today"].append(t.private)
            (dist / "manifest.txt").write_text(one)
            times["one"].append(bl.run_launcher(env, tree).seconds)
    finally:
        record.unlink(missing_ok=True)
        (tree / "Orvex-Launcher.exe").unlink(missing_ok=True)
    ours, today = best(times["record"]) - best(times["one"]), best(times["today"]) - best(times["one"])
    print(f"{len(names)} up-to-date hashed entries: with a fresh record {bl.fmt(times['record'])} s, today's "
          f"size-only selection {bl.fmt(times['today'])} s, one entry {bl.fmt(times['one'])} s: net {ours:.3f} s "
          f"against {today:.3f} s (the first run, hashing every file and writing the record, {first.seconds:.2f} s)")
    summary.add(f"{len(names) // 1000}k up-to-date hashed entries, fresh record vs today's selection",
                f"{ours:.3f} s", f"{today:.3f} s", f"{ours / today:.2f}x", "<= 1.1x", ours / today <= 1.1)
    size = len(hashed.encode())
    grown = max(private["record"]) - max(private["today"])
    print(f"    anonymous memory: with the record {max(private['record']) / bl.MIB:.1f} MiB, today's "
          f"{max(private['today']) / bl.MIB:.1f} MiB ({grown / bl.MIB:+.1f} MiB; the manifest is "
          f"{size / bl.MIB:.1f} MiB, the record {saved.stat().st_size / bl.MIB:.1f} MiB)")
    summary.add(f"  peak private memory with a {len(names) // 1000}k-entry record vs today's",
                f"{max(private['record']) / bl.MIB:.1f} MiB", f"{max(private['today']) / bl.MIB:.1f} MiB",
                f"{grown / bl.MIB:+.1f} MiB", f"<= +{1.5 * size / bl.MIB:.1f} MiB (1.5x manifest)",
                grown <= 1.5 * size)
    saved.unlink()


def measure_first_check(env, dist, out):
    target = out / "check"
    shutil.rmtree(target, ignore_errors=True)
    local = target / bl.BIG_NAME
    sparse_file(local, bl.BIG)
    (dist / "manifest.txt").write_text(f"{bl.BIG_NAME}|{bl.BIG} sha256={bl.zeros_sha256(bl.BIG)}\n")
    first, fresh, bare = [], [], []
    for _ in range(bl.ROUNDS):
        (target / RECORD).unlink(missing_ok=True)
        first.append(bl.run_launcher(env, target).seconds)
        assert (target / RECORD).exists() and local.stat().st_size == bl.BIG
        fresh.append(bl.run_launcher(env, target).seconds)  # the record vouches: nothing read
        b = wine_json(env, "bare_hash.exe", harness.windows_path(local))
        assert b["bytes"] == bl.BIG and b["sha256"] == bl.zeros_sha256(bl.BIG), b
        bare.append(b["seconds"])
    shutil.rmtree(target, ignore_errors=True)
    net = best(first) - best(fresh)
    mbps = lambda seconds: bl.BIG / seconds / bl.MB
    print(f"first check of {bl.BIG_LABEL}: launcher {bl.fmt(first)} s, with the record {bl.fmt(fresh)} s, net "
          f"{net:.2f} s = {mbps(net):.1f} MB/s; bare BCrypt loop {bl.fmt(bare)} s = {mbps(best(bare)):.1f} MB/s")
    summary.add(f"first check of {bl.BIG_LABEL}: launcher vs bare BCrypt loop", f"{mbps(net):.1f} MB/s",
                f"{mbps(best(bare)):.1f} MB/s", f"{best(bare) / net:.2f}x", ">= 0.9x", best(bare) / net >= 0.9)


def main():
    dist = bl.DATA / "www" / harness.BASE_PATH.strip("/")
    out = bl.DATA / "record-out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    dist.mkdir(parents=True, exist_ok=True)
    tree, names = bl.prepare_select()
    try:
        with bl.bench_session(bl.DATA / "nginx") as (session, server):
            measure_selection(session.env, server.root, tree, names)
            measure_first_check(session.env, server.root, out)
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
