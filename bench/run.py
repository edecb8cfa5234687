"""./dev bench [NAME...]: runs every bench/bench_*.py in name order (or the named ones); each prints
its own figures and adds its rows to the summary table printed at the end."""
import runpy
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "support"))
sys.path.insert(0, str(HERE))
import summary  # noqa: E402

if __name__ == "__main__":
    only = sys.argv[1:]
    started = time.monotonic()
    for script in sorted(HERE.glob("bench_*.py")):
        if only and script.stem not in only:
            continue
        print(f"== {script.stem} ==", flush=True)
        runpy.run_path(str(script), run_name="__main__")
    print(f"\n== summary ({time.monotonic() - started:.0f} s) ==")
    print(summary.table())
