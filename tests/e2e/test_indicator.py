"""The status indicator as a person at the PC sees it on a terminal: an
isolated request shows exactly "\\rR\\rO" or "\\rW\\rO", "R" stays as long as
its reply takes on the line at the link's speed, and a handheld reading at
9600 baud keeps "R" on the screen for most of the exchange. Watched on the
console's pseudo-terminal byte by byte, and in a tmux pane sampled with
capture-pane the way a screen shows it."""

import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import SERVER, ServerTest
from hedra_protocol import READ_REPLY_SIZE, SECTOR_SIZE, read_request, write_request
from hedra_testing import open_pty, read_exactly, set_speed

FRAME = 1 / 60
REPLY_AT_9600 = 129 * 10 / 9600  # 134 ms: 129 characters of 10 bits


def console_bytes(server, quiet=0.4, timeout=5.0):
    """What the console shows from now until it has been quiet for `quiet`
    seconds: [(time.monotonic() when read, bytes), ...]."""
    start = last = time.monotonic()
    seen = []
    while time.monotonic() - last < quiet and time.monotonic() - start < timeout:
        if select.select([server.console], [], [], 0.01)[0]:
            chunk = os.read(server.console, 4096)
            last = time.monotonic()
            seen.append((last, chunk))
    return seen


class IsolatedRequests(ServerTest):
    def test_each_request_shows_once_and_for_its_time(self):
        s = self.server(baud=9600)
        s.wait_started()
        console_bytes(s, quiet=0.1)  # the started message's "\rO" is on the screen
        cases = [
            # what the handheld sends, its reply's length, the console, the least time of the first indicator
            ("R at 9600 baud", read_request(44), READ_REPLY_SIZE, b"\rR\rO", REPLY_AT_9600),
            ("W", write_request(44, bytes(SECTOR_SIZE)), 1, b"\rW\rO", FRAME),
            ("refused W", write_request(45, bytes(SECTOR_SIZE), mark=0xFE), 0, b"\rW\rO", FRAME),
            ("stray byte", b"x", 0, b"", 0),
        ]
        for name, request, reply, shown, least in cases:
            with self.subTest(name):
                sent = time.monotonic()
                s.send(request)
                if reply:
                    read_exactly(s.link, reply)
                seen = console_bytes(s)
                self.assertEqual(b"".join(chunk for _, chunk in seen), shown)
                if shown:
                    # "\rO" comes apart from the indicator, once its time is up
                    # (counted from the request, which the indicator follows).
                    self.assertEqual(seen[-1][1], b"\rO", seen)
                    self.assertGreaterEqual(seen[-1][0] - sent, least, seen)
        s.halt()
        self.assertEqual(s.wait(), 0)


def tmux_available():
    return shutil.which("tmux") is not None


@unittest.skipUnless(tmux_available(), "tmux is not installed (make test installs it)")
class SeenInATerminal(unittest.TestCase):
    """The server in a tmux pane, its link a pseudo-terminal at 9600 baud."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.socket = os.path.join(self.dir, "tmux.sock")
        self.link, link_path = open_pty()
        self.addCleanup(os.close, self.link)
        set_speed(self.link, 9600)
        # The pane stays after the server ends, so that its last words can be read.
        command = f"cd {self.dir} && HEDRA_AUX={link_path} {os.path.abspath(SERVER)}; sleep 60"
        self.tmux("new-session", "-d", "-x", "80", "-y", "24", "-s", "hedra", command)
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        env = dict(os.environ, TERM="xterm")
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *args], env=env,
                              capture_output=True, text=True, check=check, timeout=10).stdout

    def indicator(self):
        """The character at the start of the pane's last line that shows anything."""
        lines = [line for line in self.tmux("capture-pane", "-p", "-t", "hedra").splitlines() if line.strip()]
        return lines[-1][:1] if lines else ""

    def wait_for(self, shown, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.indicator() != shown:
            self.assertLess(time.monotonic(), deadline, f"the pane never showed {shown!r}")
            time.sleep(0.01)

    def test_reads_at_9600_baud_show_r_then_o(self):
        self.wait_for("O")
        # The handheld reads 36 sectors at the pace of the line: each request
        # and its reply take 132 characters, 137.5 ms at 9600 baud.
        pace = 132 * 10 / 9600
        samples = []
        start = time.monotonic()
        for k in range(36):
            os.write(self.link, read_request(44 + k))
            read_exactly(self.link, READ_REPLY_SIZE)
            while time.monotonic() < start + (k + 1) * pace:
                samples.append(self.indicator())
                time.sleep(0.003)
        shown_r = samples.count("R") / len(samples)
        self.assertGreater(len(samples), 36, "capture-pane too slow to sample")
        self.assertGreater(shown_r, 0.6, f"R in {samples.count('R')} of {len(samples)} samples")
        self.wait_for("O", timeout=1.0)
        os.write(self.link, b"D")
        deadline = time.monotonic() + 10
        while "done." not in self.tmux("capture-pane", "-p", "-t", "hedra", check=False):
            self.assertLess(time.monotonic(), deadline, "the server never halted")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
