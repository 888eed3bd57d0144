"""The real server on a pseudo-terminal link, driven as the handheld would."""

import fcntl
import os
import signal
import socket
import tempfile
import termios
import unittest

from harness import BANNER, without_port_list
from hedra_testing import HALTED, STARTED, Server, nothing_arrives, open_pty, read_exactly

FRESH_FAT = bytes([0xF0]) + bytes(127)


class Serving(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def server(self, *args, **kw):
        s = Server(args, cwd=self.dir.name, **kw)
        self.addCleanup(s.close)
        return s

    def test_reads_writes_and_halts_with_d(self):
        s = self.server()
        shown = s.wait_started()
        self.assertTrue(shown.startswith(BANNER + STARTED + "\rO"), shown)
        self.assertEqual(s.read_sector(0), FRESH_FAT + b"\x00")
        pattern = bytes(range(128))
        for sector in (12, 43, 44, 1023):
            self.assertEqual(s.write_sector(sector, pattern, byte131=sector & 0xFF), b"\x00")
            self.assertEqual(s.read_sector(sector), pattern + bytes([sector & 0xFF]))
        self.assertEqual(s.write_sector(500, bytes(128), byte131=0x5A, mark=0xFE), b"")
        self.assertEqual(s.read_sector(500), bytes(128) + b"\x5a", "refused write: 129th byte only")
        self.assertEqual(s.read_sector(1024), bytes(128) + b"\x5a")
        # Requests served back to back may share one indicator; a request
        # that dwells shows its own.
        s.send(b"W")
        s.wait_console_end("\rW")
        s.send(b"\x2c\x00" + pattern + b"\x00\xff")
        self.assertEqual(read_exactly(s.link, 1), b"\x00")
        s.halt()
        self.assertEqual(s.wait(), 0)
        shown = s.console_text()
        self.assertTrue(shown.endswith("\rO" + HALTED + "done.\n"), shown)
        self.assertEqual(s.stderr, "")
        self.assertTrue(nothing_arrives(s.link), "'D' gets no reply")

    def test_terminals_restored_after_each_way_out(self):
        for how in ("ctrl-d", "ctrl-c", "sigterm", "sigquit"):
            with self.subTest(how=how):
                s = self.server()
                s.wait_started()
                s.type(b"xyz")  # other keys are discarded, with no echo
                if how == "ctrl-d":
                    s.type(b"\x04")
                elif how == "ctrl-c":
                    s.type(b"\x03")
                else:
                    s.signal(signal.SIGTERM if how == "sigterm" else signal.SIGQUIT)
                status = s.wait()
                shown = s.console_text()
                if how in ("ctrl-d", "sigterm"):
                    self.assertEqual(status, 0)
                    self.assertTrue(shown.endswith(HALTED + "done.\n"), shown)
                else:
                    self.assertEqual(status, 1)
                    self.assertNotIn("done.", shown)
                self.assertNotIn("xyz", shown, "keys are not echoed")
                self.assertEqual(termios.tcgetattr(s.console), s.console_settings)
                self.assertEqual(termios.tcgetattr(s.link), s.link_settings)

    def test_link_is_raw_and_eight_bit_while_serving(self):
        s = self.server(raw_link=False)
        s.wait_started()
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(s.link)
        self.assertEqual(lflag & (termios.ICANON | termios.ECHO | termios.ISIG | termios.IEXTEN), 0)
        self.assertEqual(iflag & (termios.ICRNL | termios.IXON | termios.ISTRIP | termios.INLCR), 0)
        self.assertEqual(oflag & termios.OPOST, 0)
        self.assertTrue(cflag & termios.CLOCAL)
        before = s.link_settings
        self.assertEqual((ispeed, ospeed, cflag & termios.CSIZE), (before[4], before[5], before[2] & termios.CSIZE))
        every_byte = bytes(range(256))[:128]
        self.assertEqual(s.write_sector(44, every_byte), b"\x00")
        self.assertEqual(s.read_sector(44)[:128], every_byte)
        high = bytes(range(128, 256))
        self.assertEqual(s.write_sector(45, high), b"\x00")
        self.assertEqual(s.read_sector(45)[:128], high)

    def test_keyboard_that_is_not_a_terminal(self):
        s = self.server(console="pipe")
        self.assertEqual(s.read_sector(1), bytes(129))
        s.type(b"q\x04")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.console_text(), BANNER + STARTED + "\rO\rR\rO" + HALTED + "done.\n",
                         "buffered output is flushed whole")

    def test_keyboard_at_end_of_file_is_left_alone(self):
        s = self.server(console="pipe")
        s.close_keyboard()
        self.assertEqual(s.read_sector(0), FRESH_FAT + b"\x00")
        t0 = os.times()
        self.assertTrue(nothing_arrives(s.link, 1.0))
        self.assertEqual(s.read_sector(2), bytes(129))
        s.halt()
        self.assertEqual(s.wait(), 0)
        used = os.times()
        # The server's own CPU time is not visible here before it is reaped;
        # children_user covers it afterwards.
        self.assertLess(used.children_user + used.children_system - t0.children_user - t0.children_system, 0.5)

    def test_unusable_link_device(self):
        regular = os.path.join(self.dir.name, "plain-file")
        open(regular, "w").close()
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)  # would read back the server's own replies
        sock = os.path.join(self.dir.name, "socket")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(sock)
        for device, reason in (("/dev/nonexistent-hedra", "No such file or directory"),
                               (regular, "not a terminal"), (fifo, "not a terminal"), (sock, "not a terminal"),
                               ("/dev/null", "not a terminal")):
            with self.subTest(device=device):
                s = self.server(link_path=device)
                self.assertEqual(s.wait(), 1)
                self.assertEqual(s.console_text(), "", "nothing on standard output")
                lines = without_port_list(s.stderr).splitlines()  # the ports present follow
                self.assertEqual(len(lines), 1, s.stderr)
                self.assertIn(device, lines[0])
                self.assertIn(reason, lines[0])

    def test_device_held_by_another_program(self):
        master, path = open_pty()
        self.addCleanup(os.close, master)
        holder = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        s = self.server(link_path=path)
        self.assertEqual(s.wait(), 1)
        self.assertIn(path, s.stderr)
        self.assertIn("in use", s.stderr)
        self.assertEqual(len(without_port_list(s.stderr).splitlines()), 1)


if __name__ == "__main__":
    unittest.main()
