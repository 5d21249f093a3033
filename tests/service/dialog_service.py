#!/usr/bin/python3
"""Local dialog service for the SDK's end-to-end tests and the example host.

Run with /usr/bin/python3 (Debian's python3-websockets). See README.md beside this file.
"""

import os
import sys

# The parent as it was when the service began: the service ends when it is gone.
os.environ["DIALOG_SERVICE_PARENT"] = str(os.getppid())

# Nothing is written into the source tree, compiled modules included.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from dialogsvc.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
