"""./dev release and the line ./dev build ends with: what a built launcher holds.

  ./dev release --url https://cdn.example.com/downloads/Orvex/ --keys HEX[,HEX...] [--version 1.4.2]

builds the shipped launcher in a build folder of its own (build/release: no tests, no benchmarks,
the stripped executable), with the server's URL and the public keys given on the command line or,
failing that, in ORVEX_BASE_URL and ORVEX_MANIFEST_PUBLIC_KEYS, passed to configure every time so
that nothing from an earlier configure survives. It refuses a loopback server unless
--allow-loopback says so, and ends with the URL, the keys and the version read back from the
executable itself, its path and its SHA-256.

  python3 scripts/release.py --describe EXE

prints the same summary for any built launcher (./dev build uses it). Run through ./dev, which puts
the publisher's tool (tools/, whose reading of a launcher it shares) on PYTHONPATH.
"""
import argparse
import ipaddress
import os
import subprocess
import sys
from pathlib import Path
from urllib.parse import urlsplit

from orvex_manifest.launcher_image import describe

ROOT = Path(__file__).resolve().parents[1]
RELEASE_BUILD = Path(os.environ.get("ORVEX_RELEASE_BUILD_DIR", ROOT / "build" / "release"))
TOOLCHAIN = ROOT / "cmake" / "mingw-w64-x86_64.cmake"


def is_loopback(url):
    host = (urlsplit(url).hostname or "").lower().rstrip(".")
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    return address.is_loopback or address.is_unspecified


def fail(text):
    print(f"./dev release: {text}", file=sys.stderr)
    return 1


def release(args):
    url = args.url if args.url is not None else os.environ.get("ORVEX_BASE_URL", "")
    keys = args.keys if args.keys is not None else os.environ.get("ORVEX_MANIFEST_PUBLIC_KEYS", "")
    if not url:
        return fail("no server: give --url https://HOST/.../downloads/Orvex/ or set ORVEX_BASE_URL")
    if is_loopback(url) and not args.allow_loopback:
        return fail(f"{url} is this machine (loopback): players could never reach it. "
                    "Give the real server's URL, or --allow-loopback for a local trial build.")
    version = args.version if args.version is not None else os.environ.get("ORVEX_VERSION", "")
    configure = ["cmake", "-S", str(ROOT), "-B", str(RELEASE_BUILD), "-G", "Ninja",
                 f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}", "-DCMAKE_BUILD_TYPE=Release", "-DORVEX_BUILD_TESTS=OFF",
                 f"-DORVEX_BASE_URL={url}", f"-DORVEX_MANIFEST_PUBLIC_KEYS={keys}"]
    # Without a version the project's default applies, not one left in the cache by an earlier run.
    configure += [f"-DORVEX_VERSION={version}"] if version else ["-UORVEX_VERSION"]
    if subprocess.run(configure, stdout=subprocess.DEVNULL).returncode != 0:
        return fail("configure failed (see above)")
    if subprocess.run(["cmake", "--build", str(RELEASE_BUILD), "--target", "Orvex-Launcher",
                       "-j", str(os.cpu_count() or 1)], stdout=subprocess.DEVNULL).returncode != 0:
        return fail("the build failed (see above)")
    exe = RELEASE_BUILD / "Orvex-Launcher.exe"
    if not keys.strip():
        print("warning: no public keys: this launcher installs unsigned releases and never asks for a signature",
              file=sys.stderr)
    for line in describe(exe):
        print(line)
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="./dev release", description="Build the launcher to ship.")
    parser.add_argument("--url", help="the distribution server, https://HOST/.../downloads/Orvex/ "
                                      "(default: ORVEX_BASE_URL)")
    parser.add_argument("--keys", metavar="HEX[,HEX...]",
                        help="public keys that sign releases, as keygen/pubkey print them (default: "
                             "ORVEX_MANIFEST_PUBLIC_KEYS; none: a launcher without signatures)")
    parser.add_argument("--version", help="the launcher's version, e.g. 1.4.2 (default: ORVEX_VERSION, else the "
                                          "project's default)")
    parser.add_argument("--allow-loopback", action="store_true", help="build against a server on this machine")
    parser.add_argument("--describe", metavar="EXE", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.describe:
        for line in describe(Path(args.describe)):
            print(line)
        return 0
    return release(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
