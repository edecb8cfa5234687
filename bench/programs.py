"""What the benchmark scripts share: running one of the bench programs under Wine and reading the
JSON line it prints, and the sparse files they serve."""
import json
import subprocess

import harness

BENCH = harness.BUILD / "bench"


def wine_json(env, exe, *args, timeout=900):
    """Runs build/bench/EXE under Wine; its last line that starts with '{', as a dict."""
    done = subprocess.run(["wine", str(BENCH / exe), *map(str, args)], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=timeout)
    lines = [line for line in done.stdout.decode("utf-8").splitlines() if line.startswith("{")]
    if not lines:
        raise RuntimeError(f"{exe} {args} printed nothing (exit {done.returncode})")
    return json.loads(lines[-1])


def sparse_file(path, size):
    """A file of size zero bytes that takes no disk space, made once."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.stat().st_size != size:
        with open(path, "wb") as f:
            f.truncate(size)
