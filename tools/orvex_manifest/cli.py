"""The command line: one parser with a subcommand per registered command, and the errors a command
stops with turned into one line on standard error and exit status 1."""
import argparse
import sys

from . import __doc__ as package_doc
from .commands import COMMANDS
from .errors import ReleaseError


def build_parser():
    parser = argparse.ArgumentParser(
        prog="orvex-manifest", description=package_doc.split("\n\n")[0],
        epilog="Exit status: 0 when done or clean, 1 when a check fails or a step is refused, 2 on a usage error.")
    subparsers = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for command_class in COMMANDS:
        command = command_class()
        sub = subparsers.add_parser(command.name, help=command.summary, description=command.description)
        command.add_arguments(sub)
        sub.set_defaults(handler=command.run)
    return parser


def main(argv=None):
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="backslashreplace")  # a name is never worth a crash on a narrow terminal
    args = build_parser().parse_args(argv)
    try:
        return args.handler(args)
    except ReleaseError as error:
        print(f"orvex-manifest: {args.command}: {error}", file=sys.stderr)
        return 1
    except OSError as error:  # a folder where a file must go, a full disk, no permission
        print(f"orvex-manifest: {args.command}: {error.filename or ''}: {error.strerror}", file=sys.stderr)
        return 1
