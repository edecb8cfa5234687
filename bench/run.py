"""./dev bench [NAME...]: runs the bench/bench_*.py in name order (or the named ones); each prints
its own figures and adds its rows to the summary table printed at the end."""
import runpy
import sys
import time
from pathlib import Path

import summary

HERE = Path(__file__).resolve().parent

# The engine linked into a program of its own: superseded by bench_launcher, which measures the
# shipped executable; it repeats nine 1 GiB transfers, so it runs only when named.
BY_NAME_ONLY = {"bench_engine"}

if __name__ == "__main__":
    only = sys.argv[1:]
    started = time.monotonic()
    for script in sorted(HERE.glob("bench_*.py")):
        if (script.stem not in only) if only else (script.stem in BY_NAME_ONLY):
            continue
        print(f"== {script.stem} ==", flush=True)
        runpy.run_path(str(script), run_name="__main__")
    print(f"\n== summary ({time.monotonic() - started:.0f} s) ==")
    print(summary.table())
