"""Where the build and the test environment live, and where the built launcher talks to."""
import os
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORVEX_BUILD_DIR", ROOT / "build"))
ENV_DIR = BUILD / "test-env"
PREFIX = ENV_DIR / "prefix"
HOME = ENV_DIR / "home"
PKI = ENV_DIR / "pki"
LAUNCHER = BUILD / "Orvex-Launcher.exe"
SUPPORT = BUILD / "support"
WINE_BIN = ROOT / "tests" / "harness" / "bin"  # the "wine" the harness runs (see bin/wine)
BASE_PATH = "/downloads/Orvex/"


def _built_in_port():
    """The loopback port the built launcher talks to, read from the build's ORVEX_BASE_URL."""
    cache = BUILD / "CMakeCache.txt"
    if cache.exists():
        for line in cache.read_text().splitlines():
            if line.startswith("ORVEX_BASE_URL:"):
                match = re.match(r"https://localhost:(\d+)/", line.split("=", 1)[1])
                if match:
                    return int(match.group(1))
    return int(os.environ.get("ORVEX_TEST_PORT", "47443"))


TEST_PORT = _built_in_port()
