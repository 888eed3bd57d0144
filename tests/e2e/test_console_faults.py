"""The console and the ends of the process in real-world trouble: a console
that takes no output, Ctrl-S, closed standard descriptors, the cost of the
indicator on a terminal, a server started in the background, and memory
running out at start-up or later. None of it may freeze the link or lose the disk."""

import os
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

from harness import (BANNER, IN_BACKGROUND, SERVER, WRITTEN_BACK, ServerTest, kept_disk_name, sanitized, saved_file,
                     serve_reads)
from hedra_protocol import SECTOR_SIZE
from hedra_testing import HALTED, STARTED, Server, read_exactly


def write_calls(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["syscw"])


def times_scheduled(pid):
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[2])


class ConsoleFaults(ServerTest):
    def test_ctrl_s_and_ctrl_q_are_ordinary_keys(self):
        s = self.server()
        s.wait_started()
        s.type(b"\x13")
        serve_reads(s, 5, batch=1)
        s.type(b"\x11")
        serve_reads(s, 5, batch=1)
        s.type(b"\x13\x04")
        self.assertEqual(s.wait(), 0)
        self.assertTrue(s.console_text().endswith(HALTED + "done.\n"))
        self.assertEqual(termios.tcgetattr(s.console), s.console_settings, "IXON given back")

    def test_console_pipe_that_nobody_reads(self):
        fifo = os.path.join(self.dir, "console")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        s = self.server(console="pipe", wrapper=["sh", "-c", 'exec "$@" >"$0"', fifo])
        content = saved_file(s)
        serve_reads(s, 20000)  # some 80 KiB of indicators: more than the pipe holds
        s.signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.dir, "SAVED.TXT")):
            self.assertLess(time.monotonic(), deadline, "write-back goes on while the console is full")
            time.sleep(0.02)
        shown = b""
        while True:  # until the server, the FIFO's only writer, has closed it
            self.assertLess(time.monotonic(), deadline + 10)
            try:
                chunk = os.read(reader, 65536)
            except BlockingIOError:
                time.sleep(0.01)
                continue
            if not chunk:
                break
            shown += chunk
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.saved(), content)
        shown = shown.decode("latin-1")
        self.assertTrue(shown.startswith(BANNER + STARTED + "\rO"), shown[:200])
        self.assertTrue(shown.endswith(WRITTEN_BACK), shown[-200:])
        self.assertLess(len(shown), 20000 * 4, "superseded indicators are dropped")

    def test_closed_standard_descriptors(self):
        for closed in ("<&- >&-", "<&- >&- 2>&-"):
            with self.subTest(closed=closed):
                s = self.server(console="pipe", wrapper=["sh", "-c", f'exec "$@" {closed}', "sh"])
                content = saved_file(s)
                serve_reads(s, 20000)
                s.signal(signal.SIGTERM)
                self.assertEqual(s.wait(), 0)
                self.assertEqual(s.stderr, "")
                self.assertEqual(self.saved(), content)
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))

    def test_indicators_on_a_terminal_are_coalesced(self):
        s = self.server()
        s.wait_started()
        pid = s.process.pid
        before = write_calls(pid)
        start = time.monotonic()
        serve_reads(s, 400, batch=1)
        elapsed = time.monotonic() - start
        console_writes = write_calls(pid) - before - 400
        self.assertLessEqual(console_writes, elapsed * 60 + 3, f"{console_writes} writes in {elapsed:.3f} s")
        # The latest indicator reaches the screen within a frame, also when
        # the request dwells and when it has been served.
        s.send(b"R")
        s.wait_console_end("\rR", timeout=0.5)
        s.send(b"\x64\x00")
        self.assertEqual(read_exactly(s.link, SECTOR_SIZE + 1), bytes(SECTOR_SIZE + 1))
        s.wait_console_end("\rR\rO", timeout=0.5)
        idle = times_scheduled(pid)
        time.sleep(0.3)
        self.assertEqual(times_scheduled(pid), idle, "idle with no timer")
        s.halt()
        self.assertEqual(s.wait(), 0)

    def test_started_in_the_background(self):
        def wait_until(condition, what):
            deadline = time.monotonic() + 5
            while not condition():
                self.assertLess(time.monotonic(), deadline, what)
                time.sleep(0.01)

        for halt in ("SIGTERM", "fg, then Ctrl-D", "fg, bg, then SIGTERM"):
            with self.subTest(halt=halt):
                s = self.server(wrapper=IN_BACKGROUND)
                s.wait_started()
                content = saved_file(s)
                serve_reads(s, 3, batch=1)
                self.assertEqual(termios.tcgetattr(s.console), s.console_settings, "the keyboard is left alone")
                if halt.startswith("fg"):
                    s.signal(signal.SIGUSR1)
                    wait_until(lambda: not termios.tcgetattr(s.console)[3] & termios.ICANON,
                               "the server takes the keyboard after fg")
                    serve_reads(s, 3, batch=1)
                if halt == "fg, then Ctrl-D":
                    s.type(b"\x04")
                else:
                    if halt.startswith("fg, bg"):
                        s.signal(signal.SIGUSR2)
                        wait_until(lambda: os.tcgetpgrp(s.console) == s.process.pid, "sent back")
                        # The shell takes the terminal back; the server reads
                        # it no more, so a key stays unread.
                        termios.tcsetattr(s.console, termios.TCSANOW, s.console_settings)
                        s.type(b"x\n")
                        serve_reads(s, 3, batch=1)
                        time.sleep(0.2)
                        self.assertEqual(termios.tcgetattr(s.console), s.console_settings)
                    s.signal_server(signal.SIGTERM)
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.console_text().endswith(WRITTEN_BACK))
                self.assertEqual(self.saved(), content)
                self.assertEqual(termios.tcgetattr(s.console), s.console_settings)
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))

    @unittest.skipIf(sanitized(SERVER), "the sanitizers cannot run under an address-space limit")
    def test_start_up_short_of_memory(self):
        names = []
        for k in range(40):
            name = os.path.join(self.dir, f"file{k:02}.txt")
            with open(name, "wb") as f:
                f.write(bytes(2000))
            names.append(name)

        def run(limit_kib):
            """(exit status or None when it started, stderr, console, terminals given back)"""
            s = Server([*names, "*.none"], cwd=self.dir,
                       wrapper=["sh", "-c", f'ulimit -v {limit_kib} && exec "$@"', "sh"])
            try:
                deadline = time.monotonic() + 10
                while s.process.poll() is None and STARTED not in s.console_text():
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                if s.process.poll() is None:
                    # A session began: its kept disk stays after the kill
                    # that ends it here, and goes before the next start.
                    s.close()
                    for name in os.listdir(self.dir):
                        if name.startswith(".hedra-"):
                            os.unlink(os.path.join(self.dir, name))
                    return None, "", "", True
                status = s.wait()
                restored = (termios.tcgetattr(s.link) == s.link_settings
                            and termios.tcgetattr(s.console) == s.console_settings)
                return status, s.stderr, s.console_text(), restored
            finally:
                s.close()
        # The smallest limit at which the server starts, to within 16 KiB.
        low, high = 1024, 262144
        while high - low > 16:
            mid = (low + high) // 2
            if run(mid)[0] is None:
                high = mid
            else:
                low = mid
        outcomes = set()
        for limit in range(high - 16, max(high - 2048, 1024), -16):
            status, stderr, console, restored = run(limit)
            if status is None:  # the limit is not quite monotonic: it started
                continue
            with self.subTest(limit=limit):
                self.assertNotIn("terminate", stderr)
                self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".hedra-")], [],
                                 "no kept disk is left from a start that never began a session")
                if status == 127:  # the dynamic loader gave up: the server never ran
                    outcomes.add("loader")
                    continue
                self.assertTrue(restored, "terminals given back")
                self.assertEqual(status, 1, stderr + console)
                if console:
                    self.assertTrue(console.endswith("\nCan't get enough memory\n"), console[-200:])
                    outcomes.add("console")
                else:
                    self.assertEqual(stderr.count("\n"), 1, stderr)
                    outcomes.add("stderr")
        self.assertTrue({"console", "stderr"} <= outcomes, outcomes)

    @unittest.skipIf(sanitized(SERVER), "the sanitizers' allocator cannot be replaced")
    @unittest.skipUnless(shutil.which("cc"), "needs a C compiler for the allocator that gives out")
    def test_memory_running_out_after_start_says_where_the_disk_is_kept(self):
        s = self.server(env={"LD_PRELOAD": allocator_that_gives_out(self)})
        s.wait_started()
        saved_file(s)
        s.signal(signal.SIGUSR2)  # from now on every allocation fails
        s.type(b"\x04")            # the write-back needs memory
        self.assertEqual(s.wait(), 1)
        kept = kept_disk_name(s.link_path)
        where = os.path.realpath(self.dir)
        console = s.console_text()
        self.assertIn("\nCan't get enough memory\n", console)
        self.assertTrue(console.endswith(f"    cd {where} && hedra-recover {kept}\n"), console[-300:])
        self.assertIn(kept, os.listdir(self.dir), "the disk stays for hedra-recover")


# malloc that fails from the first SIGUSR2 on.
GIVING_OUT = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stddef.h>
static volatile sig_atomic_t refuse;
static void on_signal(int sig) { (void)sig; refuse = 1; }
__attribute__((constructor)) static void arm(void) { signal(SIGUSR2, on_signal); }
void* malloc(size_t size) {
  static void* (*real)(size_t);
  if (refuse) {
    errno = ENOMEM;
    return NULL;
  }
  if (!real) real = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  return real(size);
}
"""


def allocator_that_gives_out(test):
    directory = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, directory)
    source, library = os.path.join(directory, "giving_out.c"), os.path.join(directory, "giving_out.so")
    with open(source, "w") as f:
        f.write(GIVING_OUT)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
    return library


if __name__ == "__main__":
    unittest.main()
