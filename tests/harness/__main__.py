"""python3 -m harness run -- CMD...   runs CMD inside a Wine session (the prefix, an Xvfb display,
                                       one wineserver) and exits with its status
python3 -m harness prepare             boots the test prefix, if it is not ready yet"""
import subprocess
import sys

from . import ensure_prefix, wine_session


def main(argv):
    if len(argv) >= 2 and argv[0] == "run" and argv[1] == "--":
        with wine_session() as session:
            return subprocess.run(argv[2:], env=session.env).returncode
    if argv == ["prepare"]:
        ensure_prefix()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
