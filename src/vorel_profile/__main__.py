"""python -m vorel_profile: the vorel-profile command."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
