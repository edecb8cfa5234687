"""python3 -m orvex_manifest: the tool's command line."""
import sys

from .cli import main

sys.exit(main())
