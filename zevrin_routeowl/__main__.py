"""Entry point of python -m zevrin_routeowl: the routeowl command line."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
