"""Paint cost per frame of the install window while a run is busy, at UiScale 1.0 and 1.5 under
Wine + Xvfb: the launcher's way (background scaled once per size) against scaling it on every paint.
The goal is a busy paint at UiScale 1.0 of at most 5 ms."""
import subprocess

import harness

FRAMES = 60


def main():
    with harness.wine_session() as session:
        for scale in ("1.0", "1.5"):
            out = subprocess.run(["wine", str(harness.BUILD / "bench" / "paint_bench.exe"), scale, str(FRAMES)],
                                 env=session.env, timeout=600, check=True, stdout=subprocess.PIPE).stdout
            print(out.decode("utf-8", "replace").replace("\r\n", "\n"), end="", flush=True)


if __name__ == "__main__":
    main()
