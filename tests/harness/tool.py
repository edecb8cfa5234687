"""The publisher's tool, tools/orvex-manifest, as a module the tests can call and patch."""
import importlib.machinery
import importlib.util

from .paths import ROOT

TOOL = ROOT / "tools" / "orvex-manifest"


def load_tool():
    """A fresh module of the tool (its file has no .py suffix, so it is loaded by its path)."""
    loader = importlib.machinery.SourceFileLoader("orvex_manifest", str(TOOL))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module
