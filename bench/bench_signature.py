"""The signature check of a signed manifest of 100000 entries (bench/signature_bench.cpp) under
Wine: what a run pays once the manifest has arrived (its SHA-256 is taken while it streams in),
and, for reference, the full cost of hashing its bytes with BCrypt."""
import json
import subprocess

import harness

import summary

ENTRIES = 100000
GOAL_SECONDS = 0.020


def main():
    with harness.wine_session(display=False) as session:
        done = subprocess.run(["wine", str(harness.BUILD / "bench" / "signature_bench.exe"), str(ENTRIES)],
                              env=session.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=600)
    lines = [line for line in done.stdout.decode("utf-8").splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"signature_bench printed nothing (exit {done.returncode})")
    r = json.loads(lines[-1])
    assert r["ok"], r
    mb = r["bytes"] / 1e6
    print(f"signed manifest of {r['entries']} entries, {mb:.1f} MB: check after arrival {r['checkSeconds'] * 1000:.2f} ms "
          f"(best {r['checkMinSeconds'] * 1000:.2f} ms); SHA-256 of the bytes {r['sha256Seconds'] * 1000:.1f} ms "
          f"({r['sha256MBps']:.0f} MB/s), taken while they stream in; hash and check in one go "
          f"{r['hashAndCheckSeconds'] * 1000:.1f} ms")
    summary.add(f"signature check of a {ENTRIES // 1000}k-entry manifest, after it arrived",
                f"{r['checkSeconds'] * 1000:.2f} ms", "", "", f"<= {GOAL_SECONDS * 1000:.0f} ms",
                r["checkSeconds"] <= GOAL_SECONDS)
    eight = r["checkEightSeconds"]
    print(f"eight signatures, two keys, only the last signature by the second key: {eight * 1000:.2f} ms "
          f"({eight / r['checkSeconds']:.1f}x one signature and one key)")
    summary.add("  the same, 8 signatures and 2 keys, the good one last", f"{eight * 1000:.2f} ms",
                f"{r['checkSeconds'] * 1000:.2f} ms", f"{eight / r['checkSeconds']:.1f}x",
                f"<= {GOAL_SECONDS * 1000:.0f} ms", eight <= GOAL_SECONDS)
    summary.add(f"  (for reference: SHA-256 of its {mb:.1f} MB, paid while it streams in)",
                f"{r['sha256Seconds'] * 1000:.1f} ms", f"{r['sha256MBps']:.0f} MB/s", "", "", None)


if __name__ == "__main__":
    main()
