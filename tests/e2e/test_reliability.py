"""Faults users meet: a dropped link, a stalled request, a second program on
the port, signals at awkward moments. Nothing the handheld saved may be lost
unless the operator breaks."""

import os
import shutil
import signal
import subprocess
import termios
import time
import unittest

from harness import BACK, LOST, SERVER, ServerTest, kept_disk_name, saved_file
from hedra_testing import HALTED, VolumeBuilder, open_pty, read_exactly


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Reliability(ServerTest):
    def test_dropped_link_keeps_the_disk_and_ctrl_d_writes_back(self):
        s = self.server()
        s.wait_started()
        content = saved_file(s)
        os.close(s.link)
        s.link = None
        shown = s.wait_console(LOST)
        self.assertIn("Ctrl-D", shown[shown.index(LOST):])
        before = cpu_seconds(s.process.pid)
        time.sleep(2.5)  # a few reopen attempts
        self.assertLess(cpu_seconds(s.process.pid) - before, 0.1, "no spinning while the link is down")
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertTrue(s.console_text().endswith(HALTED + "Writing \"SAVED.TXT\" ... done\ndone.\n"))

    def test_link_comes_back_on_a_repointed_device(self):
        first, first_path = open_pty()
        device = os.path.join(self.dir, "handheld-port")
        os.symlink(first_path, device)
        s = self.server(link_path=device)
        s.link = first
        s.wait_started()
        content = saved_file(s)
        s.send(b"W\x2c\x00" + bytes(60))  # cut off by the drop: abandoned
        time.sleep(0.2)
        os.close(first)
        s.link = None
        s.wait_console(LOST)
        second, second_path = open_pty()
        s.link = second
        os.unlink(device)
        os.symlink(second_path, device)
        s.wait_console(BACK, timeout=5)
        self.assertEqual(s.read_sector(44)[:128], content[:128], "the disk survived the drop")
        s.halt()
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)

    def test_break_during_service_writes_nothing_back(self):
        s = self.server()
        s.wait_started()
        saved_file(s)
        s.type(b"\x03")
        self.assertEqual(s.wait(), 1)
        self.assertEqual(os.listdir(self.dir), [kept_disk_name(s.link_path)], "only the kept disk")
        self.assertNotIn("Syncing", s.console_text())
        self.assertEqual(termios.tcgetattr(s.console), s.console_settings)

    def test_stalled_request_lets_ctrl_d_halt(self):
        s = self.server()
        s.wait_started()
        content = saved_file(s)
        s.send(b"W\x2c\x00" + bytes(10))  # the handheld stops part-way
        time.sleep(1.6)
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content, "the half-sent sector was not stored")

    def test_stalled_request_and_sigterm(self):
        s = self.server()
        s.wait_started()
        saved_file(s)
        s.send(b"R\x01")
        time.sleep(1.3)
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait(), 0)
        self.assertIn("Writing \"SAVED.TXT\" ... done\n", s.console_text())

    def test_slow_request_is_served_whole_and_keys_wait(self):
        s = self.server()
        s.wait_started()
        request = b"W\x0c\x00" + bytes(range(128)) + b"\x00\xff"
        s.send(request[:1])
        s.wait_console("\rW")
        s.type(b"\x04")  # typed while the request is under way
        for i in range(1, len(request), 40):
            s.send(request[i:i + 40])
            time.sleep(0.6)
        self.assertEqual(read_exactly(s.link, 1), b"\x00")
        self.assertEqual(s.wait(), 0, "the Ctrl-D is acted on once the link is idle")
        self.assertTrue(s.console_text().endswith("\rW\rO" + HALTED + "done.\n"))

    def test_second_server_on_the_same_port_is_refused(self):
        s = self.server()
        s.wait_started()
        other = subprocess.run([SERVER], cwd=self.dir,
                               env={**os.environ, "HEDRA_AUX": s.link_path}, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=10)
        self.assertEqual(other.returncode, 1)
        self.assertEqual(other.stdout, b"")
        self.assertIn(s.link_path.encode(), other.stderr)
        self.assertIn(b"in use", other.stderr)
        self.assertEqual(s.read_sector(0)[0], 0xF0, "the first server goes on serving")
        s.halt()
        self.assertEqual(s.wait(), 0)

    @unittest.skipUnless(shutil.which("strace"), "needs strace to slow the write-back down")
    def test_break_during_write_back_writes_no_more(self):
        # Each fsync is made to take 300 ms, so the break lands in the middle.
        s = self.server(wrapper=["strace", "-f", "-qq", "-o", "/dev/null",
                                 "-e", "trace=fsync", "-e", "inject=fsync:delay_enter=300000"])
        s.wait_started()
        handheld = VolumeBuilder()
        for k in range(4):
            handheld.chain([2 + k])
            handheld.entry(k, f"FILE{k}", "BIN", 100, 2 + k)
        handheld.save(s)
        s.halt()
        s.wait_console('Writing "FILE1.BIN" ... ')
        s.signal_server(signal.SIGINT)
        self.assertEqual(s.wait(), 1)
        left = sorted(os.listdir(self.dir))
        self.assertIn("FILE0.BIN", left)
        self.assertNotIn("FILE2.BIN", left)
        self.assertNotIn("FILE3.BIN", left)
        self.assertEqual([n for n in left if n.startswith(".")], [kept_disk_name(s.link_path)],
                         "no temporary file left behind")
        self.assertNotIn("done.", s.console_text())
        self.assertEqual(termios.tcgetattr(s.console), s.console_settings)


if __name__ == "__main__":
    unittest.main()
