"""The server against a console or keyboard that stalls it in other ways: a
console pipe nobody reads at the end, a background start on a terminal set
to `stty tostop`, standard input that never ends, and the break's line after
an indicator as a person sees it in a terminal window."""

import os
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from harness import BANNER, IN_BACKGROUND, SERVER, WRITTEN_BACK, ServerTest, saved_file, serve_reads
from hedra_testing import STARTED, open_pty


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def cpu_ns(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def server_pid(s):
    """The server's own pid, also under a wrapper (one that execs it or one
    that forks it)."""
    deadline = time.monotonic() + 5
    while True:
        for pid in [s.pid, *children(s.pid)]:
            try:
                if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(SERVER):
                    return pid
            except OSError:
                pass
        assert time.monotonic() < deadline, "no server started"
        time.sleep(0.01)


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


class ConsoleStalls(ServerTest):
    def ended_after_sigterm(self, s, pid, content):
        """SIGTERM to the server: it writes back and ends with status 0
        within a bounded wait for its console. Returns the seconds it took."""
        start = time.monotonic()
        os.kill(pid, signal.SIGTERM)
        status = s.wait(timeout=20)
        elapsed = time.monotonic() - start
        self.assertEqual(status, 0, s.stderr)
        self.assertEqual(self.saved(), content)
        return elapsed

    def test_console_pipe_never_read(self):
        fifo = os.path.join(self.dir, "console")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # open, never read
        self.addCleanup(os.close, reader)
        s = self.server(console="pipe", wrapper=["sh", "-c", 'exec "$@" >"$0"', fifo])
        content = saved_file(s)
        serve_reads(s, 20000)  # more indicators than the pipe holds
        elapsed = self.ended_after_sigterm(s, s.pid, content)
        # About two seconds for the console, and no more (a loaded machine
        # may add some to the write-back itself).
        self.assertGreater(elapsed, 1.5)
        self.assertLess(elapsed, 6)

    def test_background_start_on_a_terminal_with_tostop(self):
        for end in ("SIGTERM", "fg, then Ctrl-D"):
            with self.subTest(end=end):
                s = self.server(wrapper=IN_BACKGROUND)
                settings = termios.tcgetattr(s.console)
                settings[3] |= termios.TOSTOP
                termios.tcsetattr(s.console, termios.TCSANOW, settings)
                pid = server_pid(s)
                content = saved_file(s)  # it serves in the background
                serve_reads(s, 50, batch=1)
                self.assertNotIn(process_state(pid), "Tt", "never stopped for its console")
                self.assertEqual(s.console_text(), "", "its output waits")
                if end == "SIGTERM":
                    elapsed = self.ended_after_sigterm(s, pid, content)
                    self.assertLess(elapsed, 6)
                    self.assertEqual(s.console_text(), "", "what waited is dropped")
                else:
                    s.signal(signal.SIGUSR1)  # fg
                    s.wait_console(BANNER + STARTED)
                    s.type(b"\x04")
                    self.assertEqual(s.wait(), 0)
                    self.assertTrue(s.console_text().endswith(WRITTEN_BACK))
                    self.assertEqual(self.saved(), content)
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))

    def test_standard_input_that_never_ends(self):
        s = self.server(console="pipe", wrapper=["sh", "-c", 'exec "$@" </dev/zero', "sh"])
        pid = server_pid(s)
        content = saved_file(s)
        serve_reads(s, 5, batch=1)
        time.sleep(0.2)
        before = cpu_ns(pid)
        time.sleep(2)
        used = (cpu_ns(pid) - before) / 2e9
        self.assertLess(used, 0.01, f"idle CPU {used:.2%}")
        serve_reads(s, 5, batch=1)
        self.ended_after_sigterm(s, pid, content)

    def test_ctrl_d_from_a_pipe_after_much_input(self):
        s = self.server(console="pipe")
        content = saved_file(s)
        s.type(b"x" * 60000)
        serve_reads(s, 5, batch=1)
        s.type(b"\x04")
        self.assertEqual(s.wait(timeout=10), 0)
        self.assertTrue(s.console_text().endswith(WRITTEN_BACK))
        self.assertEqual(self.saved(), content)


@unittest.skipUnless(shutil.which("tmux"), "needs tmux")
class BreakLineOnScreen(unittest.TestCase):
    """Ctrl-C in a terminal window whose standard error is the console."""

    def test_break_line_starts_a_line_of_its_own(self):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        link, link_path = open_pty()
        self.addCleanup(os.close, link)
        socket = os.path.join(directory, "tmux.socket")
        tmux = ["tmux", "-S", socket]
        server = os.path.abspath(SERVER)
        subprocess.run([*tmux, "new-session", "-d", "-x", "200", "-y", "20", "-c", directory,
                        f"HEDRA_AUX={link_path} {server}; echo status $?; sleep 30"], check=True)
        self.addCleanup(subprocess.run, [*tmux, "kill-server"], stderr=subprocess.DEVNULL)

        def screen():
            return subprocess.run([*tmux, "capture-pane", "-p"], capture_output=True, text=True).stdout

        def wait_for(text):
            deadline = time.monotonic() + 10
            while text not in screen():
                self.assertLess(time.monotonic(), deadline, screen())
                time.sleep(0.05)

        wait_for("Hedra server started.")
        time.sleep(0.2)
        subprocess.run([*tmux, "send-keys", "C-c"], check=True)
        wait_for("status 1")
        lines = screen().splitlines()
        self.assertIn("O", lines, "the indicator keeps its line")
        self.assertTrue(any(line.startswith("hedra-server: break: nothing was written back") for line in lines),
                        "\n".join(lines))


if __name__ == "__main__":
    unittest.main()
