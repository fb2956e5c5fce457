#!/usr/bin/python3
"""Stand-in for the karveld approval daemon, for tests and the demo.

    karveld_standin.py SOCKET [options]     (--help prints the full usage text)

The code is the package standin/ next to this file; its __init__.py says where things are
and how to add a mode.
"""

import os
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from standin.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
