"""What to say when a package the tool needs is missing: the python3 first on the path may be
another interpreter than the one the package was installed for, so the message names this one."""
import sys

DEBIAN_PYTHON = "/usr/bin/python3"


def missing_package(what, module, debian_package):
    here = f"{sys.executable} (Python {sys.version.split()[0]})"
    if sys.executable == DEBIAN_PYTHON:
        return f"{what}, and {here} has no {module}: apt-get install {debian_package}"
    return (f"{what}, and {here} has no {module}: {sys.executable} -m pip install {module}, or run the tool "
            f"with {DEBIAN_PYTHON} after apt-get install {debian_package}")
