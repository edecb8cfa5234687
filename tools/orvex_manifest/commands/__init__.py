"""Every command of the tool, registered once: the command line builds a subcommand of each, in this
order (the order of 'orvex-manifest --help'). A new command is a module here with a Command
subclass, added to this list."""
from .check import Check
from .delta import Delta
from .generate import Generate
from .keygen import Keygen
from .publish import Publish
from .pubkey import Pubkey
from .renew import Renew
from .sign import Sign
from .verify import Verify

COMMANDS = [Generate, Keygen, Pubkey, Sign, Verify, Renew, Check, Publish, Delta]
