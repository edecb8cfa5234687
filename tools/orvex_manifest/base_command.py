"""What every command of the tool is: a name, a line for the list of commands, a description for its
--help, its arguments and its run. The command line (cli.py) builds each one the same way from the
list in commands/__init__.py."""


class Command:
    name = ""         # as the publisher types it
    summary = ""      # its line in 'orvex-manifest --help'
    description = ""  # the text of 'orvex-manifest NAME --help'

    def add_arguments(self, parser):
        """Adds the command's arguments to its argparse parser."""

    def run(self, args):
        """Does the command; returns the exit status, or raises ReleaseError (exit status 1)."""
        raise NotImplementedError
