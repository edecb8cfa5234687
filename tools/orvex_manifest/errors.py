"""The one error a command stops with."""


class ReleaseError(Exception):
    """A problem that stops a subcommand; the message is for the publisher."""

