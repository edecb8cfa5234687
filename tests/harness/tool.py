"""The publisher's tool: tools/orvex-manifest, the command a publisher runs. Tests that call its
parts in-process import the package orvex_manifest (./dev puts tools/ on PYTHONPATH)."""
from .paths import ROOT

TOOL = ROOT / "tools" / "orvex-manifest"
