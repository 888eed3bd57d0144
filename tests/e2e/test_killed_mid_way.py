"""A server killed at any moment leaves what the next one can take: a kept
disk whose making was cut short goes without a word, and a file that came
back is never written again over an edit made since."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import RECOVER
from hedra_testing import Server, open_pty

KEPT_SIZE = 128 + 1024 * 129 + 128 + 4096


def recover(cwd, *args):
    r = subprocess.run([RECOVER, *args], cwd=cwd, capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class KilledWhileMakingTheDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.ports = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.ports)

    def server_on_port(self):
        """A server whose link is ports/port, a symbolic link to a new
        pseudo-terminal, so that its kept disk is always .hedra-port.disk."""
        master, slave_path = open_pty()
        port = os.path.join(self.ports, "port")
        if os.path.lexists(port):
            os.unlink(port)
        os.symlink(slave_path, port)
        s = Server((), cwd=self.dir, link_path=port)
        self.addCleanup(s.close)
        s.link = master
        return s

    def test_what_a_start_cut_short_left_is_removed(self):
        kept = os.path.join(self.dir, ".hedra-port.disk")
        # Killed once the file has its size (its space reserved), a little
        # later each round: the rounds sweep the moment the disk goes in.
        for round_ in range(30):
            killed = self.server_on_port()
            deadline = time.monotonic() + 10
            while not os.path.exists(kept) or os.stat(kept).st_size != KEPT_SIZE:
                self.assertLess(time.monotonic(), deadline, "the kept disk never had its size")
            until = time.perf_counter() + round_ * 10e-6
            while time.perf_counter() < until:
                pass
            killed.signal(signal.SIGKILL)
            killed.wait()
            left = read(kept)

            after = self.server_on_port()
            after.wait_started()
            after.halt()
            self.assertEqual(after.wait(), 0)
            self.assertEqual(after.stderr, "", f"round {round_}: nothing set aside")
            self.assertEqual(os.listdir(self.dir), [])

            with open(kept, "wb") as f:
                f.write(left)
            os.chmod(kept, 0o600)
            status, shown, err = recover(self.dir)
            self.assertEqual((status, err), (0, ""), f"round {round_}: {shown}")
            self.assertEqual(os.listdir(self.dir), [], "removed: it holds nothing")


if __name__ == "__main__":
    unittest.main()
