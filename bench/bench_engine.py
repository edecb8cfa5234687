"""Install engine against a bare WinHTTP program of our own, side by side under Wine, against the
same nginx on loopback (native curl for scale):
  - one 1 GiB file: MB/s, and the peak memory of the transfer against a 128 MiB one;
  - 2000 files of 4 KiB through the worker: files per second;
  - the selection over a manifest of 100000 present files in 100 folders.
"""
import os
import shutil
import statistics
import subprocess
import time
from pathlib import Path

import harness
from programs import sparse_file, wine_json

DATA = harness.BUILD / "bench-engine"
BENCH = harness.BUILD / "bench"
SMALL_FILES = 2000
CURL_FILES = 300          # one curl process per file is slow; the rate is measured on a prefix
SELECT_FILES = 100000
SELECT_FOLDERS = 100
MB = 1_000_000
ROUNDS = 3


def prepare_small(www):
    root = www / "small"
    stamp = root / ".ready"
    names = [f"d{i % 20:02d}/f{i:05d}.bin" for i in range(SMALL_FILES)]
    if not stamp.exists():
        shutil.rmtree(root, ignore_errors=True)
        for name in names:
            target = root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(os.urandom(4096))
        (root / "manifest.txt").write_text("".join(f"{n}|4096\n" for n in names))
        stamp.write_text("ok")
    listing = DATA / "small-list.txt"
    listing.write_text("\n".join(names) + "\n")
    return names, listing


def prepare_select():
    root = DATA / "select"
    tree = root / "tree"
    stamp = root / ".ready"
    names = [f"folder{i % SELECT_FOLDERS:03d}/file{i:06d}.dat" for i in range(SELECT_FILES)]
    if not stamp.exists():
        shutil.rmtree(root, ignore_errors=True)
        for folder in range(SELECT_FOLDERS):
            (tree / f"folder{folder:03d}").mkdir(parents=True)
        for name in names:
            (tree / name).touch()
        (root / "manifest.txt").write_text("".join(f"{n}|0\n" for n in names))
        (root / "list.txt").write_text("\n".join(names) + "\n")
        stamp.write_text("ok")
    return tree, root / "manifest.txt", root / "list.txt"


def curl_rate(url, ca, count_files=None, names=None):
    if names is None:
        start = time.monotonic()
        out = subprocess.run(["curl", "-s", "--cacert", str(ca), "-o", "/dev/null", "-w", "%{size_download}", url],
                             stdout=subprocess.PIPE, timeout=600, check=True)
        return int(out.stdout) / (time.monotonic() - start)
    start = time.monotonic()
    for name in names:
        subprocess.run(["curl", "-s", "--cacert", str(ca), "-o", "/dev/null", url + name], timeout=60, check=True)
    return len(names) / (time.monotonic() - start)


def main():
    harness.ensure_prefix()
    env = harness.wine_env()
    server = harness.WineServer(env)
    certs = harness.certificates()
    www = DATA / "www"
    out = DATA / "out"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    sparse_file(www / "big" / "1g.bin", 1 << 30)
    sparse_file(www / "big" / "128m.bin", 128 << 20)
    small_names, small_list = prepare_small(www)
    tree, select_manifest, select_list = prepare_select()
    nginx = harness.Nginx(www, harness.free_port(), certs["trusted"], DATA / "nginx")
    base = f"https://localhost:{nginx.port}/"
    try:
        # One big file: rounds interleaved so that load from elsewhere hits every program alike.
        rates = {"launcher": [], "launcher, body dropped": [], "bare": []}
        engine_peaks = []
        for _ in range(ROUNDS):
            b = wine_json(env, "bare_winhttp.exe", "get", base + "big/1g.bin")
            assert b["bytes"] == 1 << 30, b
            rates["bare"].append(b["bytes"] / b["seconds"] / MB)
            r = wine_json(env, "engine_bench.exe", "fetch", base + "big/1g.bin", harness.windows_path(out / "1g.bin"))
            assert r["ok"] and r["bytes"] == 1 << 30 and (out / "1g.bin").stat().st_size == 1 << 30, r
            rates["launcher"].append(r["bytes"] / r["seconds"] / MB)
            engine_peaks.append(r["peakWorkingSet"])
            (out / "1g.bin").unlink()
            d = wine_json(env, "engine_bench.exe", "fetch", base + "big/1g.bin", "-")
            assert d["ok"], d
            rates["launcher, body dropped"].append((1 << 30) / d["seconds"] / MB)
        small = wine_json(env, "engine_bench.exe", "fetch", base + "big/128m.bin", harness.windows_path(out / "128m.bin"))
        (out / "128m.bin").unlink()
        curl_big = curl_rate(base + "big/1g.bin", certs["ca_crt"]) / MB
        print("1 GiB file, MB/s (median / best of %d):" % ROUNDS)
        for name, values in rates.items():
            print(f"    {name:24s} {statistics.median(values):6.1f} / {max(values):6.1f}")
        ratio = statistics.median(rates["launcher"]) / statistics.median(rates["bare"])
        print(f"    launcher / bare (medians) {ratio:.2f} (goal >= 0.90);  native curl {curl_big:.1f} MB/s")
        print(f"peak working set: 1 GiB transfer {max(engine_peaks) / 2**20:.1f} MiB, "
              f"128 MiB transfer {small['peakWorkingSet'] / 2**20:.1f} MiB")

        # 2000 small files through the whole worker.
        rates = {"launcher worker": [], "bare, session per file": [], "bare + part file + move": []}
        for round_ in range(2):
            b = wine_json(env, "bare_winhttp.exe", "many", base + "small/", harness.windows_path(small_list))
            assert b["bytes"] == SMALL_FILES * 4096, b
            rates["bare, session per file"].append(b["files"] / b["seconds"])
            install = out / f"small-install-{round_}"
            logs = out / f"logs-{round_}"
            logs.mkdir()
            r = wine_json(env, "engine_bench.exe", "run", base + "small/", harness.windows_path(install),
                          harness.windows_path(logs) + "\\")
            assert r["ok"] and r["bytes"] == SMALL_FILES * 4096, r
            rates["launcher worker"].append(SMALL_FILES / r["seconds"])
            shutil.rmtree(install)
            f = wine_json(env, "bare_winhttp.exe", "many-files", base + "small/", harness.windows_path(small_list),
                          harness.windows_path(install))
            assert f["bytes"] == SMALL_FILES * 4096, f
            rates["bare + part file + move"].append(f["files"] / f["seconds"])
            shutil.rmtree(install)
        curl_many = curl_rate(base + "small/", certs["ca_crt"], names=small_names[:CURL_FILES])
        print("2000 files of 4 KiB, files/s (best of 2):")
        for name, values in rates.items():
            print(f"    {name:24s} {max(values):7.1f}")
        print(f"    curl process per file    {curl_many:7.1f}")
        print(f"    launcher / bare {max(rates['launcher worker']) / max(rates['bare, session per file']):.2f} "
              f"(goal >= 0.80); launcher / bare with the same disk work "
              f"{max(rates['launcher worker']) / max(rates['bare + part file + move']):.2f}")

        # Selection over 100000 present files.
        sel, attrs, parse, peaks = [], [], [], []
        for _ in range(3):
            a = wine_json(env, "bare_winhttp.exe", "attrs", harness.windows_path(tree), harness.windows_path(select_list))
            assert a["found"] == SELECT_FILES, a
            attrs.append(a["seconds"])
            s = wine_json(env, "engine_bench.exe", "select", harness.windows_path(select_manifest),
                          harness.windows_path(tree))
            assert s["entries"] == SELECT_FILES and s["pending"] == 0, s
            sel.append(s["seconds"])
            parse.append(s["parseSeconds"])
            peaks.append(s["peakWorkingSet"])
        print(f"selection of {SELECT_FILES} present files (best of 3): launcher {min(sel):.3f} s "
              f"({min(sel) / SELECT_FILES * 1e6:.1f} us/entry), bare GetFileAttributesExW {min(attrs):.3f} s, "
              f"ratio {min(sel) / min(attrs):.2f} (goal <= 1.25); parsing the manifest {min(parse):.3f} s; "
              f"peak working set {max(peaks) / 2**20:.1f} MiB")
    finally:
        nginx.stop()
        server.stop()
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
