"""Runs the real hedra-server the way a user and a handheld would.

The server's link is the slave side of a pseudo-terminal whose master the
test holds (the handheld's end of the cable). Its console (standard input and
standard output) is a second pseudo-terminal, made its controlling terminal,
so that keys typed by the test arrive as from a keyboard and Ctrl-C is a real
break. Standard error is a pipe.

The protocol, the disk's layout and the server runner live in
tools/hedra_protocol.py, shared with the client, the demo and the bench;
this module names the build under test and re-exports them.
"""

import os
import shutil
import signal  # noqa: F401  (harness.signal, as before)
import sys
import tempfile
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from hedra_protocol import *  # noqa: E402,F401,F403  (the names the tests use)
from hedra_protocol import banner, controlling_terminal, project_version  # noqa: E402

SERVER = os.environ.get("HEDRA_SERVER", "build/hedra-server")
BUILD = os.environ.get("HEDRA_BUILD", os.path.dirname(os.path.abspath(SERVER)))
VERSION = os.environ.get("HEDRA_VERSION") or project_version(SOURCE)
BANNER = banner(VERSION)
_controlling_terminal = controlling_terminal
RECOVER = os.environ.get("HEDRA_RECOVER", os.path.join(os.path.dirname(SERVER), "hedra-recover"))


def kept_disk_name(link_path):
    """The kept disk a server on `link_path` keeps in its current directory."""
    return ".hedra-" + os.path.basename(link_path.rstrip("/")) + ".disk"


class ServerTest(unittest.TestCase):
    """A test case whose servers run in a temporary directory of their own
    (self.dir), closed and removed when the test ends."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def server(self, *args, **kw):
        s = Server(args, cwd=self.dir, **kw)
        self.addCleanup(s.close)
        return s
