"""Readers that stop: standard output and standard error in one pipe that
nobody reads, a trace on standard error that nobody reads or that a terminal
refuses in the background, a trace while a request stays cut short, and a
console that is a file or a pipe at a break. None of them may stop the
server or its ends, and what the console and the trace were given reaches
them before the process ends."""

import os
import signal
import termios
import time
import unittest

from harness import BANNER, IN_BACKGROUND, ServerTest, saved_file, serve_reads
from hedra_testing import STARTED

# What every end here may take at most: the bound of the console's last
# wait (2 s) and a loaded machine's margin.
END_BOUND = 8


def fill(fd):
    """Writes into the pipe `fd` until it takes no more."""
    os.set_blocking(fd, False)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass


def cpu_seconds(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def trace_lines(path):
    with open(path) as f:
        return [line.split(" ", 1)[1] for line in f.read().splitlines()]


class StoppedReaders(ServerTest):
    def fifo(self, name):
        """A FIFO that this test holds open for reading and never reads, and
        the descriptor of it for writing (to fill it)."""
        path = os.path.join(self.dir, name)
        os.mkfifo(path)
        reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        writer = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, writer)
        return path, reader, writer

    def ended(self, s, status):
        start = time.monotonic()
        self.assertEqual(s.wait(timeout=20), status)
        return time.monotonic() - start

    def test_output_and_errors_in_one_pipe_that_nobody_reads(self):
        for end, number, status in (("SIGTERM", signal.SIGTERM, 0), ("Ctrl-C", signal.SIGINT, 1)):
            with self.subTest(end=end):
                path, _, writer = self.fifo(f"both-{end}")
                fill(writer)  # the reader stopped long ago: its pipe is full
                s = self.server(console="pipe", wrapper=["sh", "-c", 'exec "$@" >"$0" 2>&1', path])
                content = saved_file(s)  # the link's line on standard error waits
                serve_reads(s, 1000)
                start = time.monotonic()
                s.signal(number)
                self.assertEqual(s.wait(timeout=20), status)
                self.assertLess(time.monotonic() - start, END_BOUND)
                if status == 0:
                    self.assertEqual(self.saved(), content)

    def test_trace_on_standard_error_that_nobody_reads(self):
        for halt in ("D", "Ctrl-D", "SIGTERM"):
            with self.subTest(halt=halt):
                path, _, _ = self.fifo(f"errors-{halt}")
                s = self.server(console="pipe", env={"HEDRA_TRACE": "-"},
                                wrapper=["sh", "-c", 'exec "$@" 2>"$0"', path])
                content = saved_file(s)
                serve_reads(s, 6000)  # some 100 KB of trace: more than the pipe holds
                start = time.monotonic()
                if halt == "D":
                    s.halt()
                elif halt == "Ctrl-D":
                    s.type(b"\x04")
                else:
                    s.signal(signal.SIGTERM)
                self.assertEqual(s.wait(timeout=20), 0)
                self.assertLess(time.monotonic() - start, END_BOUND)
                self.assertEqual(self.saved(), content)
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))

    def test_trace_on_a_terminal_that_refuses_the_background(self):
        s = self.server(env={"HEDRA_TRACE": "-"}, wrapper=["sh", "-c", 'exec "$@" 2>&1', "sh", *IN_BACKGROUND])
        settings = termios.tcgetattr(s.console)
        settings[3] |= termios.TOSTOP
        termios.tcsetattr(s.console, termios.TCSANOW, settings)
        content = saved_file(s)
        serve_reads(s, 200, batch=1)
        with open(f"/proc/{s.pid}/task/{s.pid}/children") as f:
            pid = int(f.read().split()[0])
        before = cpu_seconds(pid)
        time.sleep(1)
        self.assertLess(cpu_seconds(pid) - before, 0.1, "the refused write is waited on, not retried")
        start = time.monotonic()
        s.signal_server(signal.SIGTERM)
        self.assertEqual(s.wait(timeout=20), 0)
        self.assertLess(time.monotonic() - start, END_BOUND)
        self.assertEqual(self.saved(), content)

    def test_trace_while_a_request_stays_cut_short(self):
        trace = os.path.join(self.dir, "trace")
        for end in ("stalled", "break"):
            with self.subTest(end=end):
                if os.path.exists(trace):
                    os.unlink(trace)
                s = self.server(env={"HEDRA_TRACE": trace})
                s.wait_started()
                serve_reads(s, 3, batch=1)
                s.send(b"R\x64")  # the sector number's second byte never comes
                if end == "stalled":
                    # Written once the request has stalled (1 s) and the
                    # lines are due (1 s after the first).
                    deadline = time.monotonic() + 2.5
                    while "R 100 129" not in "\n".join(trace_lines(trace)):
                        self.assertLess(time.monotonic(), deadline, "the trace reaches its file")
                        time.sleep(0.05)
                else:
                    time.sleep(0.1)
                s.signal(signal.SIGINT)
                self.assertEqual(s.wait(), 1)
                self.assertEqual(trace_lines(trace)[1:], ["R 100 129"] * 3)

    def test_console_file_or_pipe_at_a_break(self):
        shown = BANNER + STARTED
        # A file.
        s = self.server(console="pipe")
        serve_reads(s, 3, batch=1)
        time.sleep(0.1)
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(), 1)
        self.assertTrue(s.console_text().startswith(shown + "\rO"), s.console_text())
        # A pipe, read.
        path, reader, _ = self.fifo("console")
        s = self.server(console="pipe", wrapper=["sh", "-c", 'exec "$@" >"$0"', path])
        serve_reads(s, 3, batch=1)
        time.sleep(0.1)
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(), 1)
        self.assertTrue(os.read(reader, 65536).decode("latin-1").startswith(shown + "\rO"))


if __name__ == "__main__":
    unittest.main()
