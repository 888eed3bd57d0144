"""hedra-server.exe under wine: the Windows build served over COM1, which
the wine prefix maps to a pseudo-terminal whose master the test holds (the
handheld's end). The console is a second pseudo-terminal, the server's
controlling terminal, so that wine gives it a real console: Ctrl-D arrives
through ReadConsoleInput and Ctrl-C as the console's break event. Standard
output and standard error are files, never pipes (wine's service processes
would keep a pipe open), and standard output is compared byte for byte.

The links for emulators are served the same way: a TCP port that wine's
Winsock listens on or connects to, which the test reaches over loopback,
and a named pipe made by pipe_relay.exe, a small Windows program that
relays between the pipe and a TCP connection to the test.

Needs the wine session of make windows-check (WINEPREFIX); COM1 is mapped
through the prefix's registry to a symbolic link that each run points at
its own pseudo-terminal, and at a directory (which fails to open) between
runs, never at nothing, since wine would then open the machine's own
/dev/ttyS0."""

import calendar
import contextlib
import fcntl
import os
import pty
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path[:0] = [os.path.join(SOURCE, "tools"), os.path.join(SOURCE, "tests")]

from hedra_protocol import (ATTR_IMPORTED, READ_REPLY_SIZE, ROOT_FIRST, SECTOR_SIZE, fat_date,  # noqa: E402
                            fat_time, project_version, read_request, write_request)
from hedra_testing import VolumeBuilder, banner, cluster_pattern, read_exactly  # noqa: E402

SERVER = os.environ.get("HEDRA_SERVER", os.path.join(SOURCE, "build-windows", "hedra-server.exe"))
RECOVER = os.path.join(os.path.dirname(SERVER), "hedra-recover.exe")
PIPE_RELAY = os.environ.get("HEDRA_PIPE_RELAY", os.path.join(os.path.dirname(SERVER), "pipe_relay.exe"))
PREFIX = os.environ.get("WINEPREFIX", os.path.join(os.path.dirname(SERVER), "wineprefix"))
ENV = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all")
ENV.pop("HEDRA_AUX", None)  # COM1, the default
COM1 = os.path.join(PREFIX, "hedra-com1")  # what the registry maps COM1 to
NOWHERE = os.path.join(PREFIX, "hedra-no-port")
BANNER = banner(project_version(SOURCE))
START_TIMEOUT = 60.0  # the first wine process of a session starts wine's services


# Locales that glibc lacks here, built for the tests that need them.
LOCALES = tempfile.mkdtemp(prefix="hedra-locales-")

KEPT = ".hedra-COM1.disk"
# A kept disk's header (version 2, its geometry) and nothing after it: what a
# start cut short just after making the file leaves.
KEPT_HEADER = (b"Hedra kept disk\n\x02\0\0\0\x80\0\0\x04\x2c\0\x80\0\x81\0").ljust(128, b"\0")


def windows_path(path):
    """A Linux path as wine shows it: on drive Z:, with backslashes."""
    return "Z:" + path.replace("/", "\\")


def text_mode(text):
    return text.replace("\n", "\r\n").encode("latin-1")


def point_com1(target):
    tmp = COM1 + ".new"
    with contextlib.suppress(FileNotFoundError):
        os.remove(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, COM1)


def setUpModule():
    # wineboot has made the prefix (its registry may not be on the disk yet).
    if not os.path.isdir(os.path.join(PREFIX, "dosdevices")):
        raise unittest.SkipTest(f"no wine prefix at {PREFIX}: run make windows-check")
    if not os.path.isfile(SERVER):
        raise unittest.SkipTest(f"no {SERVER}: run make windows")
    os.makedirs(NOWHERE, exist_ok=True)
    point_com1(NOWHERE)
    subprocess.run(["wine", "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/t", "REG_SZ",
                    "/d", COM1, "/f"], env=ENV, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True, timeout=120)
    # The mapping is read when a wine session starts.
    subprocess.run(["wineserver", "-k"], env=ENV, check=False, timeout=60)
    subprocess.run(["wineserver", "-w"], env=ENV, check=False, timeout=60)


def tearDownModule():
    shutil.rmtree(LOCALES, True)


def japanese(test):
    """The environment in which wine gives a program the code page 932 (Shift
    JIS) and still reads the host's file names as UTF-8: a Japanese UTF-8
    locale, built for the test (glibc has none installed here) and named
    with LOCPATH. The test is skipped where it cannot be built."""
    path = os.path.join(LOCALES, "ja_JP.UTF-8")
    if not os.path.isdir(path) and shutil.which("localedef"):
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", path], capture_output=True, timeout=60)
    if not os.path.isdir(path):
        test.skipTest("no Japanese locale can be built here (localedef, the locales package)")
    return {"LOCPATH": LOCALES, "LC_ALL": "ja_JP.UTF-8", "LANG": "ja_JP.UTF-8"}


def wait_for(read, pattern, timeout=START_TIMEOUT):
    """The first match of `pattern` in what read() gives, waiting for it."""
    deadline = time.monotonic() + timeout
    while True:
        found = re.search(pattern, read())
        if found:
            return found
        if time.monotonic() > deadline:
            raise TimeoutError(f"no {pattern!r} in {read()!r}")
        time.sleep(0.05)


def loopback_listener(port=0):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    return listener


def accept(listener, timeout=START_TIMEOUT):
    listener.settimeout(timeout)
    connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection.detach()  # a descriptor, as the pseudo-terminal's


def controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class WineServer:
    """hedra-server.exe in `cwd` with `args`; link: self.link (pty master)."""

    def __init__(self, cwd, args, outdir, env=None, stdout=None, com1=None):
        self.link, slave = pty.openpty()
        tty.setraw(self.link)
        tty.setraw(slave)
        self.link_slave = slave  # kept open: the line never hangs up under the test
        point_com1(com1 or os.ttyname(slave))
        self.console, console_slave = pty.openpty()
        self.out_path = os.path.join(outdir, "stdout")
        self.err_path = os.path.join(outdir, "stderr")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(["wine", SERVER, *args], cwd=cwd, env=dict(ENV, **(env or {})),
                                            stdin=console_slave, stdout=out if stdout is None else stdout,
                                            stderr=err, preexec_fn=controlling_terminal)
        os.close(console_slave)

    def read_sector(self, sector, timeout=10.0):
        os.write(self.link, read_request(sector))
        return read_exactly(self.link, READ_REPLY_SIZE, timeout)

    def write_sector(self, sector, data):
        os.write(self.link, write_request(sector, data))
        return read_exactly(self.link, 1)

    def wait_serving(self):
        """The first request waits in the line until the server reads it:
        its reply says the import is over and the service loop runs."""
        return self.read_sector(ROOT_FIRST, START_TIMEOUT)

    def type(self, keys):
        os.write(self.console, keys)

    def use_link(self, fd):
        """Speaks to the server through `fd` (a connection) from now on; -1:
        the connection closed, and none in its place."""
        with contextlib.suppress(OSError):
            os.close(self.link)
        self.link = fd

    def stdout_text(self):
        return self.stdout().decode("latin-1")

    def type_until_ended(self, keys, timeout=30.0):
        """Types `keys` until the server ends; returns its exit status. Wine
        gives the console's terminal back to line mode whenever no console
        wait is pending (between two requests, say), and a key typed then is
        taken by the terminal's line editing: the key is typed again."""
        deadline = time.monotonic() + timeout
        while True:
            self.type(keys)
            with contextlib.suppress(subprocess.TimeoutExpired):
                return self.process.wait(0.5)
            if time.monotonic() > deadline:
                raise TimeoutError(f"the server did not end on {keys!r}")

    def wait(self, timeout=30.0):
        return self.process.wait(timeout)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("latin-1")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.link, self.link_slave, self.console):
            with contextlib.suppress(OSError):
                os.close(fd)
        point_com1(NOWHERE)


class WindowsServer(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.outdir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.addCleanup(shutil.rmtree, self.outdir)

    def put(self, name, content, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)

    def content(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def server(self, *args, env=None, stdout=None, com1=None):
        s = WineServer(self.dir, args, self.outdir, env, stdout, com1)
        self.addCleanup(s.close)
        return s

    def test_session_with_dos_wildcards_round_trips_and_write_back(self):
        self.put("A.TXT", b"alpha\n")
        self.put("b.txt", b"bee" * 100)
        self.put("c.dat", b"sea")
        self.put("aux.txt", b"a reserved name: a serial port on Windows, never opened")
        self.put("d.doc", b"not matched")
        self.put("RO.TXT", b"read-only", 0o444)
        os.mkdir(os.path.join(self.dir, "Sub"))
        # Unquoted wildcards: the server expands them itself, DOS fashion
        # (case-insensitive, sorted by byte: RO.TXT before b.txt).
        # The server's own kept disk, which "*.DISK" matches, is never lent.
        s = self.server("*.TXT", "C.*", "*.DISK",
                        env={"HEDRA_TRACE": windows_path(self.outdir) + "\\cable.trace"})
        root = s.wait_serving()
        names = [root[32 * k:32 * k + 11] for k in range(4)]
        self.assertEqual(names, [b"A       TXT", b"RO      TXT", b"B       TXT", b"C       DAT"])
        self.assertTrue(all(root[32 * k + 11] == ATTR_IMPORTED for k in range(4)))

        # 'W' and 'R' of every byte value, byte for byte.
        for sector, data in ((600, bytes(range(128))), (601, bytes(range(128, 256))), (1023, b"\xff" * 128)):
            self.assertEqual(s.write_sector(sector, data), b"\x00")
            self.assertEqual(s.read_sector(sector)[:SECTOR_SIZE], data)
        b_entry = root[64:96]
        first = b_entry[26] | b_entry[27] << 8
        self.assertEqual(s.read_sector(first + 42)[:SECTOR_SIZE], (b"bee" * 100)[:128])

        # The handheld saves files: one new, one over a read-only file, one
        # under a reserved device name, one over a directory.
        h = VolumeBuilder()
        h.chain([100, 101, 102])
        h.entry(0, "NEW", "TXT", 300, 100)
        h.chain([110])
        h.entry(1, "RO", "TXT", 10, 110)
        h.chain([111])
        h.entry(2, "AUX", "TXT", 10, 111)
        h.chain([112])
        h.entry(3, "SUB", "", 10, 112)
        h.chain([113])
        h.entry(4, "README", "", 20, 113)
        h.save(s)

        # Every accepted 'W' is in the kept disk before its acknowledgement.
        with open(os.path.join(self.dir, KEPT), "rb") as f:
            kept = f.read()
        self.assertEqual(len(kept), 136448)
        self.assertEqual(kept[128 + 129 * 601:128 + 129 * 602], bytes(range(128, 256)) + b"\x01")
        # Only its user may open it: wine keeps other users out, and no one
        # but the owner may write it (wine gives the group read access).
        self.assertEqual(os.stat(os.path.join(self.dir, KEPT)).st_mode & 0o027, 0,
                         oct(os.stat(os.path.join(self.dir, KEPT)).st_mode))

        self.assertEqual(s.type_until_ended(b"\x04"), 0)  # Ctrl-D while the link is idle
        # The COM port and its settings named; an argument that matches nothing warned of.
        self.assertRegex(s.stderr(), r"\Ahedra-server: link COM1: \d+ baud, 8 data bits, no parity, 1 stop bit,"
                                     r" no hardware flow control\r\n"
                                     r"hedra-server: warning: nothing matches \"\*\.DISK\"\r\n"
                                     # Each skipped file's reason, after the write-back.
                                     r"hedra-server: RO\.TXT: a read-only file stands there\r\n"
                                     r"hedra-server: AUX\.TXT: a device name of Windows\r\n"
                                     r"hedra-server: SUB\.: a directory stands there\r\n\Z")
        with open(os.path.join(self.outdir, "cable.trace"), "rb") as f:
            traced = f.read().decode("latin-1").split("\r\n")
        self.assertRegex(traced[0], r"^\d+ link COM1: \d+ baud, ")
        self.assertIn("W 600 stored", [line.split(" ", 1)[1] for line in traced[1:-1]])
        self.assertEqual([line.split(" ", 1)[1] for line in traced[-7:-1]], [
            "Ctrl-D", 'write-back "NEW.TXT": done', 'write-back "RO.TXT": can\'t open, skipped',
            'write-back "AUX.TXT": can\'t open, skipped', 'write-back "SUB.": can\'t open, skipped',
            'write-back "README.": done'])
        self.assertEqual(traced[-1], "")
        expected = (BANNER +
                    'Reading "A.TXT" ... done\nReading "RO.TXT" ... done\nReading "b.txt" ... done\n'
                    'Reading "c.dat" ... done\n'
                    "\nHedra server started.\n")
        out = s.stdout()
        self.assertTrue(out.startswith(text_mode(expected)), out)
        self.assertTrue(out.endswith(text_mode(
            "\r*\nHedra server halted. Syncing...\n"
            'Writing "NEW.TXT" ... done\n'
            'Can\'t open "RO.TXT". Skip this file\n'
            'Can\'t open "AUX.TXT". Skip this file\n'
            'Can\'t open "SUB.". Skip this file\n'
            'Writing "README." ... done\n'
            "done.\n"
            f'The disk is kept in "{windows_path(self.dir)}\\{KEPT}"; to write its files back once the way is clear:\n'
            f"    cd /d {windows_path(self.dir)} && hedra-recover {KEPT}\n")), out)
        self.assertEqual(self.content("NEW.TXT"), b"".join(cluster_pattern(c) for c in (100, 101, 102))[:300])
        self.assertEqual(self.content("README"), cluster_pattern(113)[:20])  # the trailing dot dropped
        with open(os.path.join(self.dir, KEPT), "rb") as f:
            back = f.read()[132224:132224 + 5]
        self.assertEqual(back, b"\x01\x00\x00\x00\x01", "the files that came back are recorded")
        self.assertEqual(self.content("RO.TXT"), b"read-only")
        self.assertEqual(self.content("aux.txt")[:16], b"a reserved name:")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         [KEPT, "A.TXT", "NEW.TXT", "README", "RO.TXT", "Sub", "aux.txt", "b.txt", "c.dat", "d.doc"])

    def recover(self, *args, env=None):
        """(exit status, standard output with "\\n" line ends) of hedra-recover.exe in the test's directory."""
        out_path = os.path.join(self.outdir, "recover.out")
        with open(out_path, "wb") as out:
            status = subprocess.run(["wine", RECOVER, *args], cwd=self.dir, env=dict(ENV, **(env or {})),
                                    stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, timeout=START_TIMEOUT).returncode
        with open(out_path, "rb") as f:
            return status, f.read().decode("latin-1").replace("\r\n", "\n")

    def test_each_file_is_written_back_once_and_an_empty_leftover_goes(self):
        self.put("BLOCKED.TXT", b"in the way", 0o444)
        s = self.server()
        s.wait_serving()
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, "GOOD", "TXT", 100, 2)
        h.chain([3])
        h.entry(1, "BLOCKED", "TXT", 50, 3)
        h.entry(2, "REPORT", "TXT", 300, 9)  # cluster 9 never written: a damaged chain
        h.save(s)
        self.assertEqual(s.type_until_ended(b"\x04"), 0)
        self.assertIn(text_mode('Writing "GOOD.TXT" ... done\nCan\'t open "BLOCKED.TXT". Skip this file\n'
                                'Writing "REPORT.TXT" ... damaged chain, 0 of 300 bytes\ndone.\n'), s.stdout())
        self.put("GOOD.TXT", b"the user's edit")
        self.put("REPORT.TXT", b"the user's edit")

        status, shown = self.recover(KEPT)
        self.assertEqual(status, 2, shown)
        self.assertNotIn("Writing", shown, "what came back, or was damaged and written once, is not written again")
        self.assertIn('Can\'t open "BLOCKED.TXT". Skip this file\n', shown)
        os.chmod(os.path.join(self.dir, "BLOCKED.TXT"), 0o644)
        status, shown = self.recover()
        self.assertEqual(status, 0, shown)
        self.assertEqual(shown.count("Writing"), 1, shown)
        self.assertIn(f"Every file came back; {KEPT} is removed.\n", shown)
        self.assertEqual(sorted(os.listdir(self.dir)), ["BLOCKED.TXT", "GOOD.TXT", "REPORT.TXT"])
        self.assertEqual(self.content("GOOD.TXT"), b"the user's edit")
        self.assertEqual(self.content("REPORT.TXT"), b"the user's edit")
        self.assertEqual(self.content("BLOCKED.TXT"), cluster_pattern(3)[:50])

        # A leftover that holds nothing of the handheld's is removed, unannounced.
        for name in os.listdir(self.dir):
            os.unlink(os.path.join(self.dir, name))
        self.put(KEPT, KEPT_HEADER)
        s = self.server()
        s.wait_serving()
        self.assertEqual(s.type_until_ended(b"\x04"), 0)
        self.assertRegex(s.stderr(), r"\Ahedra-server: link COM1: [^\r\n]*\r\n\Z", "nothing said of the leftover")
        self.assertEqual(os.listdir(self.dir), [])

    def test_files_take_the_local_time_of_their_entries(self):
        """The entry's date and time is local time, converted by Windows'
        own rules for the time zone (wine takes it from TZ): daylight saving
        time in July, not in January. Without a valid date a file keeps the
        time of the write-back; hedra-recover.exe gives the same times."""
        zone = {"TZ": "America/New_York"}
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, "SUMMER", "TXT", 10, 2, time=fat_time(12, 34, 56), date=fat_date(2024, 7, 1))
        h.entry(1, "WINTER", "TXT", 10, 2, time=fat_time(8, 0, 0), date=fat_date(2023, 1, 15))
        h.entry(2, "UNDATED", "TXT", 10, 2, time=fat_time(8, 0, 0), date=fat_date(2023, 2, 29))
        dated = {"SUMMER.TXT": calendar.timegm((2024, 7, 1, 16, 34, 56)),
                 "WINTER.TXT": calendar.timegm((2023, 1, 15, 13, 0, 0))}
        for recovered in (False, True):
            started = time.time()
            s = self.server(env=zone)
            s.wait_serving()
            h.save(s)
            if recovered:
                s.close()  # killed: the disk is kept
                status, shown = self.recover(KEPT, env=zone)
                self.assertEqual(status, 0, shown)
            else:
                self.assertEqual(s.type_until_ended(b"\x04"), 0)
            for name, when in dated.items():
                self.assertEqual(os.stat(os.path.join(self.dir, name)).st_mtime, when, (name, recovered))
            self.assertGreaterEqual(os.stat(os.path.join(self.dir, "UNDATED.TXT")).st_mtime, started - 2)
            for name in os.listdir(self.dir):
                os.unlink(os.path.join(self.dir, name))

    def test_a_leftover_is_told_of_as_on_posix(self):
        # Every numbered name taken: the leftover cannot be set aside, and the
        # server keeps no disk rather than one beside it.
        self.put(KEPT, b"not a kept disk at all")
        for n in range(1, 10000):
            with open(os.path.join(self.dir, f".hedra-COM1.{n}.disk"), "wb"):
                pass
        s = self.server()
        s.wait_serving()
        self.assertEqual(s.type_until_ended(b"\x04"), 0)
        self.assertRegex(s.stderr(), rf"\nhedra-server: {re.escape(KEPT)} is left from a session that did not "
                                     r"finish and cannot be set aside \([^)\r\n]+\); it stays as it is\r\n")
        self.assertEqual(self.content(KEPT), b"not a kept disk at all")
        self.assertEqual(self.content(".hedra-COM1.1.disk"), b"")

        # Once a name is free it is set aside under it, with what is wrong with it.
        os.unlink(os.path.join(self.dir, ".hedra-COM1.1.disk"))
        s = self.server()
        s.wait_serving()
        self.assertEqual(s.type_until_ended(b"\x04"), 0)
        self.assertIn(f"\nhedra-server: {KEPT} is no kept disk that this version can read (not a kept disk); "
                      f"it is kept as .hedra-COM1.1.disk\r\n", s.stderr())
        self.assertEqual(self.content(".hedra-COM1.1.disk"), b"not a kept disk at all")

    def test_ctrl_c_is_the_break(self):
        s = self.server()
        s.wait_serving()
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, "LOST", "TXT", 5, 2)
        h.save(s)
        self.assertEqual(s.type_until_ended(b"\x03"), 1)
        self.assertNotIn(b"halted", s.stdout())
        self.assertEqual(os.listdir(self.dir), [KEPT])  # nothing written back; the disk is kept
        self.assertIn(f"break: nothing was written back; the disk is kept in {windows_path(self.dir)}\\{KEPT}",
                      s.stderr())

    def test_halt_from_the_handheld(self):
        self.put("ONE.TXT", b"1")
        s = self.server("one.txt")  # no wildcard: the name as typed
        self.assertEqual(s.wait_serving()[:11], b"ONE     TXT")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        self.assertIn(text_mode('Reading "one.txt" ... done\n'), s.stdout())
        self.assertTrue(s.stdout().endswith(text_mode("Syncing...\ndone.\n")))
        self.assertEqual(os.listdir(self.dir), ["ONE.TXT"])  # every file back: the kept disk is gone

    def test_console_pipe_that_nobody_reads_holds_up_the_end_two_seconds_at_most(self):
        taken, console = os.pipe()
        self.addCleanup(os.close, taken)
        fcntl.fcntl(console, 1031, 4096)  # F_SETPIPE_SZ: full after a thousand indicators
        s = self.server(stdout=console)
        os.close(console)
        s.wait_serving()
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, "SAVED", "TXT", 5, 2)
        h.save(s)
        for _ in range(10):  # the link never waits for the console
            os.write(s.link, read_request(ROOT_FIRST) * 200)
            read_exactly(s.link, READ_REPLY_SIZE * 200)
        halted = time.monotonic()
        os.write(s.link, b"D")
        self.assertEqual(s.wait(timeout=15), 0)
        self.assertLess(time.monotonic() - halted, 5, "two seconds for the console, then the end")
        self.assertEqual(self.content("SAVED.TXT"), cluster_pattern(2)[:5])

    def test_dropped_link_is_reopened_and_the_disk_kept(self):
        self.put("ONE.TXT", b"1")
        s = self.server("ONE.TXT")
        s.wait_serving()
        self.assertEqual(s.write_sector(700, b"\x5a" * 128), b"\x00")
        # The cable is pulled: the line hangs up, and nothing is at the port.
        point_com1(NOWHERE)
        os.close(s.link)
        os.close(s.link_slave)
        s.link, slave = pty.openpty()
        tty.setraw(s.link)
        tty.setraw(slave)
        s.link_slave = slave
        time.sleep(1.5)  # a retry finds nothing there; wine gives no output to wait for
        point_com1(os.ttyname(slave))  # plugged in again
        self.assertEqual(s.read_sector(700, 15)[:SECTOR_SIZE], b"\x5a" * 128)
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        out = s.stdout().decode("latin-1")
        self.assertEqual(out.count("Link lost (COM1: "), 1, out)
        self.assertIn("). The disk is kept; Ctrl-D writes back. Retrying every second...\r\n", out)
        self.assertRegex(out, r"\r\nLink is back \(COM1: \d+ baud, 8 data bits, no parity, 1 stop bit,"
                              r" no hardware flow control\)\.\r\n")

    def test_every_device_name_is_refused_at_write_back(self):
        # Names that Windows opens as devices: the console's two ends, the
        # clock, and ports numbered with a superscript digit, as the byte of
        # Windows-1252 and in UTF-8 (entries are bytes: latin-1 here).
        devices = [("CONIN$", ""), ("CONOUT$", ""), ("CLOCK$", "TXT"), ("COM\u00b9", "TXT"),
                   ("LPT\u00b3", ""), ("com\u00c2\u00b2", "DAT"), ("LPT\u00c2\u00b9", "")]
        s = self.server()
        s.wait_serving()
        h = VolumeBuilder()
        for k, (name, ext) in enumerate(devices + [("PLAIN", "TXT")]):
            h.chain([100 + k])
            h.entry(k, name, ext, 10, 100 + k)
        h.save(s)
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        out = s.stdout()
        for name, ext in devices:
            shown = f"{name}.{ext}" if ext else f"{name}."
            self.assertIn(text_mode(f'Can\'t open "{shown}". Skip this file\n'), out)
        self.assertIn(text_mode('Writing "PLAIN.TXT" ... done\n'), out)
        self.assertEqual(sorted(os.listdir(self.dir)), [KEPT, "PLAIN.TXT"])

    def test_code_page_932_shows_its_double_byte_names_whole(self):
        """Under code page 932 a byte from 0x80 to 0x9F that begins a
        double-byte character is no control: the name reaches the console as
        it is (the katakana a, 0x83 0x41)."""
        self.put("\u30a2.txt", b"katakana a")
        s = self.server("*.txt", env=japanese(self))
        self.assertEqual(s.wait_serving()[:11], b"\x83\x41      TXT")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        self.assertIn(text_mode('Reading "\x83\x41.txt" ... done\n'), s.stdout())

    def test_code_page_932_upper_cases_no_second_byte(self):
        """The katakana di is 0x83 0x61 under code page 932: upper-cased
        byte by byte it would be stored as the katakana a, 0x83 0x41."""
        self.put("\u30c2.txt", b"katakana di")
        s = self.server("*.txt", env=japanese(self))
        self.assertEqual(s.wait_serving()[:11], b"\x83\x61      TXT")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)

    def test_code_page_932_writes_back_a_name_whose_second_byte_is_a_backslash(self):
        """The katakana so is 0x83 0x5C under code page 932: the server and
        hedra-recover write it back (as the host's UTF-8 name) instead of
        taking its second byte for a separator."""
        japan = japanese(self)
        for how in ("halt", "break"):
            with self.subTest(how=how):
                for name in os.listdir(self.dir):
                    os.unlink(os.path.join(self.dir, name))
                s = self.server(env=japan)
                s.wait_serving()
                h = VolumeBuilder()
                h.chain([100])
                h.entry(0, "\x83\\", "TXT", 10, 100)
                h.save(s)
                if how == "halt":
                    os.write(s.link, b"D")
                    self.assertEqual(s.wait(), 0)
                    self.assertIn(text_mode('Writing "\x83\\.TXT" ... done\n'), s.stdout())
                else:
                    self.assertEqual(s.type_until_ended(b"\x03"), 1)
                    status, shown = self.recover(KEPT, env=japan)
                    self.assertEqual(status, 0, shown)
                self.assertEqual(os.listdir(self.dir), ["\u30bd.TXT"])
                self.assertEqual(self.content("\u30bd.TXT"), cluster_pattern(100)[:10])

    def test_code_page_1252_takes_each_byte_alone_in_a_pattern(self):
        """Under code page 1252 no byte leads a double-byte character: the
        pattern \u00e9*.txt (0xE9 '*') finds \u00e9a.txt (0xE9 'a'), whose
        0xE9 0x61 code page 932 would take as one character."""
        self.put("\u00e9a.txt", b"e acute a")
        s = self.server("\u00e9*.txt", env={"LC_ALL": "C.UTF-8"})
        self.assertEqual(s.wait_serving()[:11], b"\xe9A      TXT")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        self.assertIn(text_mode('Reading "\xe9a.txt" ... done\n'), s.stdout())
        self.assertNotIn("nothing matches", s.stderr())

    def ended(self, *args, env=None, com1=None):
        """(status, standard output, standard error) of a server that ends
        at start-up, each with "\\n" line ends."""
        s = self.server(*args, env=env, com1=com1)
        status = s.wait(START_TIMEOUT)
        return status, s.stdout().decode("latin-1").replace("\r\n", "\n"), s.stderr().replace("\r\n", "\n")

    def test_ports_are_listed_from_the_registry(self):
        status, listed, err = self.ended("--ports")
        self.assertEqual((status, err), (0, ""))
        # wine registers a COM1 of its own; its installer tells nothing of it.
        self.assertRegex(listed, r"\Ahedra-server: serial ports present \(HEDRA_AUX names the link\):\n"
                                 r"(  COM\d+ +\S.*\n)*  COM1  +\S.*\n")
        status, out, err = self.ended(env={"HEDRA_AUX": "NOSUCHPORT"})
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "hedra-server: cannot open link device NOSUCHPORT: no such port\n" + listed)

    def test_an_empty_link_name_and_a_default_that_cannot_be_had_are_told_of(self):
        listed = self.ended("--ports")[1]
        self.assertEqual(self.ended(env={"HEDRA_AUX": ""}),
                         (1, "", "hedra-server: HEDRA_AUX is set but empty; it names the link (for example "
                                 "HEDRA_AUX=COM3)\n" + listed))
        # COM1 mapped to a directory, which cannot be opened as a port.
        status, out, err = self.ended(com1=NOWHERE)
        self.assertEqual((status, out), (1, ""))
        self.assertRegex(err, r"\Ahedra-server: cannot open link device COM1: [^\n]+\n"
                              r"hedra-server: HEDRA_AUX names the link; COM1 is only its default\n")
        self.assertTrue(err.endswith(listed), err)

    def test_what_looks_like_an_option_and_names_nothing_ends_the_start(self):
        usage = "".join(self.ended("--help")[1].splitlines(keepends=True)[:2])
        self.assertEqual(usage, "Usage: hedra-server [FILE]...\n       hedra-server --help | --version | --ports | /?\n")
        self.assertEqual(self.ended("-b", "9600", "notes.txt"),
                         (2, "", usage + "hedra-server takes no options: HEDRA_AUX names the link, mode sets its speed\n"))
        self.put("-b", b"a file of that name")
        s = self.server("-b")
        self.assertEqual(s.wait_serving()[:11], b"-B         ")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)

    def test_a_path_longer_than_windows_allows_is_warned_of(self):
        deep = os.path.join(self.dir, "d" * 100, "e" * 100, "f" * 60)
        os.makedirs(deep)
        with open(os.path.join(deep, "LONG.TXT"), "wb") as f:
            f.write(b"out of reach")
        self.put("SHORT.TXT", b"in reach")
        longer = windows_path(os.path.join(deep, "LONG.TXT"))
        missing = windows_path(os.path.join(deep, "MISSING.TXT"))
        pattern = windows_path(os.path.join(deep, "*.TXT"))
        self.assertGreater(len(longer), 259)
        s = self.server(longer, missing, pattern, "SHORT.TXT")
        self.assertEqual(s.wait_serving()[:11], b"SHORT   TXT")
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        warnings = s.stderr().split("\r\n")[1:4]
        self.assertEqual(warnings, [f'hedra-server: warning: nothing matches "{name}"'
                                    for name in (longer, missing, pattern)])

    def test_command_line_failures_end_their_line(self):
        for args, text in ((["abc^"], "Illegal escape"), (['"abc'], "Unmached quote")):
            with self.subTest(args=args):
                s = self.server(*args)
                self.assertEqual(s.wait(START_TIMEOUT), 1)
                self.assertEqual(s.stderr(), text + "\r\n")
                self.assertEqual(s.stdout(), b"")

    def relay(self, name, port):
        r"""pipe_relay.exe making \\.\pipe\NAME, relaying to 127.0.0.1:PORT."""
        if not os.path.isfile(PIPE_RELAY):
            self.skipTest(f"no {PIPE_RELAY}: run make windows")
        with open(os.path.join(self.outdir, "relay.out"), "wb") as out:
            relay = subprocess.Popen(["wine", PIPE_RELAY, name, str(port)], env=ENV, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(relay.wait)
        self.addCleanup(relay.kill)

    def save_one_file_and_halt(self, s):
        h = VolumeBuilder()
        h.chain([100])
        h.entry(0, "SAVED", "TXT", 50, 100)
        h.save(s)
        os.write(s.link, b"D")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.content("SAVED.TXT"), cluster_pattern(100)[:50])

    def test_tcp_listen_serves_an_emulator_and_takes_it_back(self):
        self.put("ONE.TXT", b"1")
        s = self.server("ONE.TXT", env={"HEDRA_AUX": "tcp-listen:0"})
        port = wait_for(s.stderr, r"link tcp-listen:0: listening on 127\.0\.0\.1:(\d+), waiting for the emulator"
                                  r"\r\n").group(1)
        s.use_link(socket.create_connection(("127.0.0.1", int(port))).detach())
        self.assertEqual(s.wait_serving()[:11], b"ONE     TXT")
        self.assertIn(".hedra-0.disk", os.listdir(self.dir))
        self.assertEqual(s.write_sector(700, bytes(range(128))), b"\x00")
        self.assertEqual(s.read_sector(700)[:SECTOR_SIZE], bytes(range(128)))
        # The emulator is restarted: the connection drops, the next one is
        # taken once the drop is seen, and serves the same disk.
        s.use_link(socket.create_connection(("127.0.0.1", int(port))).detach())
        self.assertEqual(s.read_sector(700, 15)[:SECTOR_SIZE], bytes(range(128)))
        self.save_one_file_and_halt(s)
        # Wine's table of connections names no process: every connection is
        # taken, and that is warned of once.
        self.assertRegex(s.stderr(), r"\Ahedra-server: link tcp-listen:0: listening on 127\.0\.0\.1:(\d+), "
                                     r"waiting for the emulator\r\n"
                                     r"hedra-server: warning: took a connection from 127\.0\.0\.1:\d+ though whose "
                                     r"socket it is cannot be told \(the system's table of connections names no "
                                     r"process\): any user of this machine can connect to 127\.0\.0\.1:\1\r\n\Z")
        out = s.stdout_text()
        self.assertRegex(out, r"\r\nLink is up \(tcp-listen:0: connected from 127\.0\.0\.1:\d+\)\.\r\n")
        self.assertIn("\r\nLink lost (tcp-listen:0: the other end closed the connection). The disk is kept; Ctrl-D "
                      "writes back. Waiting for a new connection...\r\n", out)
        self.assertRegex(out, r"\r\nLink is back \(tcp-listen:0: connected from 127\.0\.0\.1:\d+\)\.\r\n")
        self.assertEqual(sorted(os.listdir(self.dir)), ["ONE.TXT", "SAVED.TXT"])

    def test_tcp_connects_once_the_emulator_listens(self):
        with loopback_listener() as probe:
            port = probe.getsockname()[1]  # free, and nothing listens there now
        s = self.server(env={"HEDRA_AUX": f"tcp:127.0.0.1:{port}"})
        wait_for(s.stderr, rf"waiting for 127\.0\.0\.1:{port} to listen \([^)\r\n]+\); trying again every second\r\n")
        with loopback_listener(port) as listener:
            s.use_link(accept(listener))
        s.wait_serving()
        self.save_one_file_and_halt(s)
        self.assertRegex(s.stderr(), rf"\Ahedra-server: link tcp:127\.0\.0\.1:{port}: connecting to "
                                     rf"127\.0\.0\.1:{port}\r\nhedra-server: waiting for 127\.0\.0\.1:{port} to "
                                     r"listen \(Connection refused\); trying again every second\r\n\Z")
        self.assertIn(f"\r\nLink is up (tcp:127.0.0.1:{port}: connected to 127.0.0.1:{port}).\r\n", s.stdout_text())

    def test_named_pipe_is_waited_for_and_opened_again_when_made_again(self):
        name = f"hedra-test-{os.getpid()}"
        link = "\\\\.\\pipe\\" + name
        self.put("ONE.TXT", b"1")
        s = self.server("ONE.TXT", env={"HEDRA_AUX": link})
        wait_for(s.stderr, r"link \\\\\.\\pipe\\hedra-test-\d+: named pipe, waiting for the emulator to make it\r\n")
        time.sleep(1.5)  # the virtual machine is not started: no pipe at a reopen or two
        listener = loopback_listener()
        port = listener.getsockname()[1]
        self.relay(name, port)
        s.use_link(accept(listener))
        listener.close()
        self.assertEqual(s.wait_serving()[:11], b"ONE     TXT")
        self.assertIn(f".hedra-{name}.disk", os.listdir(self.dir))
        self.assertEqual(s.write_sector(700, b"\x5a" * 128), b"\x00")
        # The machine stops: the pipe breaks, and is made again when it starts
        # again, a while later.
        s.use_link(-1)
        time.sleep(1.5)
        with loopback_listener(port) as listener:
            s.use_link(accept(listener))
        self.assertEqual(s.read_sector(700, 15)[:SECTOR_SIZE], b"\x5a" * 128)
        self.save_one_file_and_halt(s)
        self.assertEqual(s.stderr(), f"hedra-server: link {link}: named pipe, waiting for the emulator to make it\r\n")
        out = s.stdout_text()
        self.assertIn(f"\r\nLink is up ({link}: named pipe, connected).\r\n", out)
        self.assertEqual(out.count("Link lost"), 1, out)
        self.assertIn(f"\r\nLink lost ({link}: the other end closed the pipe). The disk is kept; Ctrl-D writes back. "
                      "Retrying every second...\r\n", out)
        self.assertIn(f"\r\nLink is back ({link}: named pipe, connected).\r\n", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["ONE.TXT", "SAVED.TXT"])

    def test_pty_is_refused_with_the_forms_windows_has(self):
        for link in ("pty", "pty:C:\\handheld"):
            with self.subTest(link=link):
                s = self.server(env={"HEDRA_AUX": link})
                self.assertEqual(s.wait(START_TIMEOUT), 1)
                self.assertEqual(s.stderr(), f"hedra-server: cannot open link device {link}: Windows has no "
                                             "pseudo-terminals; use \\\\.\\pipe\\NAME or tcp-listen:PORT / "
                                             "tcp:HOST:PORT\r\n")
                self.assertEqual(os.listdir(self.dir), [])

    def test_help_names_what_windows_users_type(self):
        shown = []
        for option in ("--help", "/?"):
            with self.subTest(option=option):
                s = self.server(option)
                self.assertEqual(s.wait(START_TIMEOUT), 0)
                help_text = s.stdout().decode("latin-1")
                shown.append(help_text)
                self.assertTrue(help_text.startswith("Usage: hedra-server [FILE]...\r\n"), help_text)
                for part in ("COM1", "mode COM3:", "closing the console window", "Ctrl-Break",
                             "Keep hedra-recover.exe beside hedra-server.exe", "/?",
                             "tcp-listen:[ADDR:]PORT", "tcp:HOST:PORT", "\\\\.\\pipe\\NAME"):
                    self.assertIn(part, help_text)
                for linux in ("/dev/tty", "stty", "SIGTERM", "SIGHUP", "man ", "pty["):
                    self.assertNotIn(linux, help_text)
        self.assertEqual(shown[0], shown[1])

    def test_recover_help_tells_how_it_writes_the_files_back(self):
        # As the server's help promises; /? as on Windows.
        shown = [self.recover(option) for option in ("--help", "/?")]
        self.assertEqual(shown[0], shown[1])
        status, text = shown[0]
        self.assertEqual(status, 0)
        self.assertTrue(text.startswith("usage: hedra-recover [--list | --image IMAGE-FILE] [DISK-FILE]\n"), text)
        for part in ("as the server's own write-back does", "renamed over that name", "--list", "Exit status"):
            self.assertIn(part, text)
        self.assertNotIn("man ", text)

    def test_programs_are_stripped(self):
        for program in (SERVER, RECOVER):
            with self.subTest(program=os.path.basename(program)):
                headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-h", program], capture_output=True,
                                         text=True, check=True).stdout
                self.assertNotIn(".debug", headers)
                symbols = subprocess.run(["x86_64-w64-mingw32-objdump", "-t", program], capture_output=True,
                                         text=True, check=True).stdout
                self.assertIn("no symbols", symbols)


if __name__ == "__main__":
    unittest.main()
