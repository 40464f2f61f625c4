"""Profile a CSV, JSON or Parquet file with vorel and print the report.

This is the installed `vorel-profile` command, run from a clone:

    python examples/profile_file.py FILE [--table] [--pretty] [--output FILE] ...

(`vorel-profile --help` lists the options.) The command's code is the
vorel_profile package in src/vorel_profile/, installed with vorel.
"""

import sys

try:
    from vorel_profile import main
except ImportError as error:
    sys.exit("profile_file.py: error: cannot import vorel_profile (%s); "
             "install vorel first: python3 -m pip install ." % error)

if __name__ == "__main__":
    sys.exit(main())
