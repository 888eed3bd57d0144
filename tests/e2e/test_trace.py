"""What the server tells the person at the PC besides its console: the line
that names the link and its settings, warnings of arguments that load
nothing, and the trace of the cable (HEDRA_TRACE)."""

import os
import pty
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import termios
import tty
import unittest

from harness import BANNER, NOBODY, needs_root, saved_file
from hedra_testing import HALTED, STARTED, Server

SETTINGS_8N1 = "8 data bits, no parity, 1 stop bit, no hardware flow control"
# Runs the server with no umask, so that the trace file's mode is the server's own.
STRAY_NOTE = ("\nBytes that are no request are arriving: is the line speed the handheld's? The link is at"
              " 38400 baud 8N1; check it with stty (on Windows: mode).\n")  # a fresh pseudo-terminal's speed
NO_UMASK = ("sh", "-c", 'umask 0; exec "$0" "$@"')


def trace_events(path):
    """The trace's lines as (milliseconds, event)."""
    with open(path) as f:
        lines = f.read().splitlines()
    events = []
    for line in lines:
        found = re.fullmatch(r"(\d+) (.+)", line)
        if not found:
            raise AssertionError(f"not a trace line: {line!r}")
        events.append((int(found.group(1)), found.group(2)))
    return events


class LinkLine(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_names_the_device_and_the_settings_it_found(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, slave)
        tty.setraw(master)
        # A pseudo-terminal keeps its speed, stop bits and flow control as
        # set (its character size and parity it fixes at 8 and none).
        attrs = termios.tcgetattr(slave)
        attrs[2] |= termios.CSTOPB | termios.CRTSCTS
        attrs[4] = attrs[5] = termios.B9600
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        path = os.ttyname(slave)
        s = Server((), cwd=self.dir.name, link_path=path)
        self.addCleanup(s.close)
        s.link = master
        s.wait_started()
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.link_line, f"hedra-server: link {path}: 9600 baud, 8 data bits, no parity, "
                                      "2 stop bits, hardware flow control (RTS/CTS)\n")
        self.assertEqual(s.stderr, "")

    def test_arguments_that_match_nothing_are_warned_of_on_standard_error_only(self):
        with open(os.path.join(self.dir.name, "hello.txt"), "wb") as f:
            f.write(b"hello")
        s = Server(("9600", "/tmp/no/such/file", "hello.txt", "*.none", "bad\x1b[2Jname"), cwd=self.dir.name)
        self.addCleanup(s.close)
        shown = s.wait_started()
        self.assertTrue(shown.startswith(BANNER + 'Reading "hello.txt" ... done\n' + STARTED), shown)
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.stderr.splitlines(), [
            'hedra-server: warning: nothing matches "9600"',
            'hedra-server: warning: nothing matches "/tmp/no/such/file"',
            'hedra-server: warning: nothing matches "*.none"',
            'hedra-server: warning: nothing matches "bad\\x1b[2Jname"',
        ])


class Trace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.trace = os.path.join(self.dir.name, "cable.trace")

    def server(self, env=None, **kw):
        s = Server((), cwd=self.dir.name, env=env or {"HEDRA_TRACE": self.trace}, wrapper=NO_UMASK, **kw)
        self.addCleanup(s.close)
        s.wait_started()
        return s

    def test_one_line_per_event_appended_to_a_file_only_the_user_reads(self):
        s = self.server()
        s.read_sector(0)
        s.write_sector(12, bytes(128))
        s.write_sector(500, bytes(128), mark=0xFE)
        s.write_sector(2000, bytes(128))
        s.send(bytes(range(0x60, 0x74)))  # 20 bytes that are no request
        s.read_sector(1)
        saved = saved_file(s, size=300)
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(re.sub(r"\r[ORW]", "", s.console_text()),
                         BANNER + STARTED + STRAY_NOTE + HALTED + 'Writing "SAVED.TXT" ... done\ndone.\n',
                         "the console says what it said before")
        self.assertEqual(os.stat(self.trace).st_mode & 0o777, 0o600)
        with open(os.path.join(self.dir.name, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), saved)

        events = trace_events(self.trace)
        times = [t for t, _ in events]
        self.assertEqual(times, sorted(times))
        said = [e for _, e in events]
        self.assertEqual(said[0], f"link {s.link_path}: 38400 baud, {SETTINGS_8N1}")
        self.assertEqual(said[1:7], [
            "R 0 129", "W 12 stored", "W 500 refused (last byte 0xFE)", "W 2000 out of range",
            "no request: 20 bytes: 60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F ...", "R 1 129"])
        self.assertIn("W 44 stored", said)
        self.assertEqual(said[-2:], ["D", 'write-back "SAVED.TXT": done'])

        # A second session adds its lines after the first one's.
        s = self.server()
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        again = [e for _, e in trace_events(self.trace)]
        self.assertEqual(again[:len(said)], said)
        self.assertEqual(again[len(said):], [f"link {s.link_path}: 38400 baud, {SETTINGS_8N1}", "Ctrl-D"])
        self.assertEqual(os.stat(self.trace).st_mode & 0o777, 0o600)

    def test_a_halt_signal_and_standard_error(self):
        s = self.server(env={"HEDRA_TRACE": "-"})
        s.read_sector(3)
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait(), 0)
        self.assertRegex(s.stderr, r"\A\d+ link [^\n]+\n\d+ R 3 129\n\d+ halt signal\n\Z")

    def assert_served_untraced(self, name, why):
        """A server given the trace `name` serves untraced, and warns once why."""
        s = self.server(env={"HEDRA_TRACE": name})
        self.assertEqual(s.read_sector(0)[:1], b"\xf0")
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.stderr, f"hedra-server: warning: cannot open trace file {name}: {why}; "
                                   "no trace is written\n")

    def test_a_trace_that_cannot_be_opened_is_warned_of_and_the_server_goes_on(self):
        target = os.path.join(self.dir.name, "elsewhere")
        os.symlink(target, self.trace)
        for name, why in ((self.trace, "a symbolic link (not followed)"), (self.dir.name, "Is a directory")):
            with self.subTest(name=name):
                self.assert_served_untraced(name, why)
        self.assertFalse(os.path.lexists(target), "nothing is created through the link")
        self.assertEqual(stat.S_IFMT(os.lstat(self.trace).st_mode), stat.S_IFLNK)

    def directory(self, mode):
        directory = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, directory)
        os.chmod(directory, mode)
        return directory

    @needs_root
    def test_what_another_user_could_read_or_redirect_is_refused(self):
        # Another user (nobody) plants files and links in a directory that
        # anyone may add to (sticky, as /tmp is), or could change a
        # directory on the way; the trace holds every request.
        shared = self.directory(0o1777)
        anyones = self.directory(0o777)
        target = self.directory(0o700)

        def as_nobody(script):
            subprocess.run([*NOBODY, "sh", "-c", script], cwd=shared, check=True)

        as_nobody("echo theirs > planted.trace && chmod 666 planted.trace && echo theirs > theirs "
                  f"&& ln theirs linked.trace && ln -s {target}/x link.trace && ln -s {target} dir")
        with open(os.path.join(target, "mine.trace"), "w"):
            pass
        os.link(os.path.join(target, "mine.trace"), os.path.join(target, "mine.alias"))
        theirs = "owned by nobody (uid 65534), not by you (root)"
        cases = {
            f"{shared}/planted.trace": theirs,
            f"{shared}/linked.trace": theirs,
            f"{target}/mine.alias": "a file with 2 names (hard links)",
            f"{shared}/link.trace": "a symbolic link (not followed)",
            f"{shared}/dir/cable.trace": f"the symbolic link {shared}/dir belongs to another user",
            f"{anyones}/cable.trace": f"other users can change {anyones}",
        }
        for name, why in cases.items():
            with self.subTest(name=name):
                self.assert_served_untraced(name, why)
        for name in ("planted.trace", "linked.trace"):
            with open(os.path.join(shared, name)) as f:
                self.assertEqual(f.read(), "theirs\n", "nothing appended")
        self.assertEqual(sorted(os.listdir(target)), ["mine.alias", "mine.trace"], "nothing made through a link")
        self.assertEqual(os.path.getsize(os.path.join(target, "mine.trace")), 0)
        self.assertEqual(os.listdir(anyones), [])


if __name__ == "__main__":
    unittest.main()
