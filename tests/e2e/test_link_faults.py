"""The link in real-world trouble: what a reconnect may take over, the line
settings it gets, a line that takes no output, a halt signal inside a
request, and the device after a break."""

import contextlib
import os
import shutil
import signal
import stat
import subprocess
import select
import tempfile
import termios
import time
import unittest

from harness import BACK, LOST, NOBODY, ServerTest, needs_root, saved_file, wait_count, without_port_list
from hedra_testing import HALTED, VolumeBuilder, controlling_terminal, nothing_arrives, open_pty, read_exactly

SYSTEM_PYTHON = "/usr/bin/python3"
REFUSED = "\nNot taking {} as the link: {}. Still retrying; Ctrl-D writes back.\n"

# Run as nobody: makes a pseudo-terminal, prints its path, and on each line
# of input asks it for sector 0 and tells whether anything answered and
# whether its settings were changed.
NOBODYS_TERMINAL = r"""
import os, pty, select, sys, termios, time, tty
master, slave = pty.openpty()
tty.setraw(master)
print(os.ttyname(slave), flush=True)
os.close(slave)
before = termios.tcgetattr(master)
for line in sys.stdin:
    os.write(master, b"R\x00\x00")
    answered = False
    if select.select([master], [], [], 1.2)[0]:
        try:
            answered = os.read(master, 1024) != b""
        except OSError:  # EIO: nobody has the terminal open
            pass
    changed = termios.tcgetattr(master) != before
    print("answered" if answered else "silent", "changed" if changed else "untouched", flush=True)
"""


def repoint(link, target):
    """Points the symbolic link `link` at `target` in one step."""
    tmp = link + ".new"
    os.symlink(target, tmp)
    os.rename(tmp, link)


class LinkFaults(ServerTest):
    def linked_server(self, first, name="hedra-pc", **kw):
        """A server whose HEDRA_AUX is a symbolic link to `first` (master, path)."""
        link = os.path.join(self.dir, name)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(first[1], link)
        s = self.server(link_path=link, **kw)
        s.link = first[0]
        s.wait_started()
        return s, link

    @staticmethod
    def drop(s):
        """The handheld's side closes: the server says the link is lost."""
        os.close(s.link)
        s.link = None
        s.wait_console(LOST)

    @needs_root
    def test_reopen_takes_only_the_users_own_free_terminal(self):
        s, link = self.linked_server(open_pty())
        content = saved_file(s)
        self.drop(s)

        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        helper = subprocess.Popen(NOBODY + [SYSTEM_PYTHON, "-c", NOBODYS_TERMINAL], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(helper.wait)
        self.addCleanup(helper.stdout.close)
        self.addCleanup(helper.stdin.close)
        nobodys_pty = helper.stdout.readline().strip()
        regular = os.path.join(self.dir, "plain-file")
        open(regular, "w").close()
        # A terminal window of the same user: a pty that a session controls.
        window, window_path = open_pty()
        self.addCleanup(os.close, window)
        window_settings = termios.tcgetattr(window)
        slave = os.open(window_path, os.O_RDWR | os.O_NOCTTY)
        shell = subprocess.Popen(["sleep", "60"], stdin=slave, preexec_fn=controlling_terminal)
        os.close(slave)
        self.addCleanup(shell.wait)
        self.addCleanup(shell.kill)

        cases = ((fifo, "not a terminal"), (nobodys_pty, "owned by another user"),
                 (regular, "not a terminal"), (window_path, "another program's terminal (it controls a session)"))
        for target, reason in cases:
            with self.subTest(target=target):
                repoint(link, target)
                line = REFUSED.format(link, reason)
                expected = sum(1 for t, r in cases[:cases.index((target, reason)) + 1] if r == reason)
                wait_count(self, s, line, expected)
                if target == nobodys_pty:
                    helper.stdin.write("check\n")
                    helper.stdin.flush()
                    self.assertEqual(helper.stdout.readline().split(), ["silent", "untouched"])
                if target == window_path:
                    os.write(window, b"R\x00\x00")
                    self.assertTrue(nothing_arrives(window, 1.2), "no sector sent to the window")
                    self.assertEqual(termios.tcgetattr(window), window_settings)
        shown = s.console_text()
        self.assertNotIn(BACK, shown)
        self.assertEqual(shown.count("\nNot taking "), 4, "one line per refusal, not one a second")
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)

    def nobodys_symlink(self, target, link):
        subprocess.run(NOBODY + ["ln", "-sfn", target, link], check=True)

    @needs_root
    def test_reopen_follows_no_entry_another_user_can_change(self):
        # A root server, and a root-owned pseudo-terminal that is nobody's
        # controlling terminal (a root relay to a socket, a VM's console):
        # the victim that another user points the link's path at.
        victim, victim_path = open_pty()
        self.addCleanup(os.close, victim)
        s, link = self.linked_server(open_pty())
        content = saved_file(s)
        self.drop(s)

        def directory(mode, owner=None):
            d = tempfile.mkdtemp()
            self.addCleanup(shutil.rmtree, d)
            os.chmod(d, mode)
            if owner:
                subprocess.run(["chown", owner, d], check=True)
            return d

        open_dir, sticky_dir, nobodys_dir = directory(0o777), directory(0o1777), directory(0o755, "nobody")
        # Root's own link in a directory that others can write: they could
        # replace it; nobody's links in a sticky directory and in their own.
        planted = [os.path.join(d, "planted") for d in (open_dir, sticky_dir, nobodys_dir)]
        os.symlink(victim_path, planted[0])
        for path in planted[1:]:
            self.nobodys_symlink(victim_path, path)
        loop = os.path.join(self.dir, "loop")
        os.symlink(loop, loop)
        cases = ((planted[0], f"other users can change {open_dir}"),
                 (planted[1], f"the symbolic link {planted[1]} belongs to another user"),
                 (planted[2], f"other users can change {nobodys_dir}"),
                 (loop, f"{loop}: Too many levels of symbolic links"))
        for target, reason in cases:
            with self.subTest(target=target):
                repoint(link, target)
                wait_count(self, s, REFUSED.format(link, reason), 1)
        os.write(victim, b"R\x00\x00")
        self.assertTrue(nothing_arrives(victim, 1.2), "the victim's terminal got no sector")
        self.assertNotIn(BACK, s.console_text())

        # The user's own link in a sticky directory is followed.
        master, path = open_pty()
        own = os.path.join(sticky_dir, "own")
        os.symlink(path, own)
        repoint(link, own)
        s.link = master
        wait_count(self, s, BACK, 1)
        self.assertEqual(s.read_sector(0)[0], 0xF0)
        s.halt()
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)

    @unittest.skipUnless(os.geteuid() == 0, "makes a device node, which only root may do")
    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_reopen_opens_no_device_that_is_no_terminal(self):
        log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        s, link = self.linked_server(open_pty(), wrapper=["strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat"],
                                     env={"ASAN_OPTIONS": "detect_leaks=0"})
        self.drop(s)
        # A root-only device that is no terminal (the numbers of /dev/null),
        # and the multiplexer that makes a new pseudo-terminal when opened.
        planted = os.path.join(self.dir, "device")
        os.mknod(planted, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        for target, reason in ((planted, "not a terminal"), ("/dev/ptmx", "an alias of another terminal")):
            repoint(link, target)
            wait_count(self, s, REFUSED.format(link, reason), 1)
            time.sleep(2.2)  # two more retries
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        with open(log, encoding="latin-1") as f:
            opens = [line for line in f if "open" in line]
        self.assertFalse([line for line in opens if planted in line or "/dev/ptmx" in line], opens)
        self.assertEqual(len([line for line in opens if f'"{link}"' in line]), 1, "opened at start-up alone")

    def test_link_path_is_shown_escaped(self):
        # A name that would set the window title, ring, return the cursor
        # and start a control sequence if it reached the terminal raw.
        raw = b"link\x1b]0;owned\x07\r\x9b2J"
        shown = "link\\x1b]0;owned\\x07\\x0d\\x9b2J"
        link = os.path.join(self.dir, os.fsdecode(raw))
        absent = self.server(link_path=link)
        self.assertEqual(absent.wait(), 1)
        self.assertEqual(without_port_list(absent.stderr),
                         f"hedra-server: cannot open link device {self.dir}/{shown}: No such file or directory\n")

        s, _ = self.linked_server(open_pty(), os.fsdecode(raw))
        self.drop(s)
        regular = os.path.join(self.dir, "plain-file")
        open(regular, "w").close()
        repoint(link, regular)
        wait_count(self, s, REFUSED.format(f"{self.dir}/{shown}", "not a terminal"), 1)
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        console = s.console_text()
        self.assertIn(f"{LOST}{self.dir}/{shown}: end of file). ", console)
        for byte in "\x1b\x07\x9b":
            self.assertNotIn(byte, console)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_driver_asked_for_low_latency_once_per_open_and_never_per_request(self):
        def ioctls(requests, reopen=False):
            log = os.path.join(self.dir, f"{requests}-{reopen}.strace")
            s, link = self.linked_server(open_pty(), f"link-{requests}-{reopen}",
                                         wrapper=["strace", "-f", "-qq", "-o", log, "-e", "trace=ioctl"],
                                         env={"ASAN_OPTIONS": "detect_leaks=0"})
            if reopen:
                self.drop(s)
                again = open_pty()
                repoint(link, again[1])
                s.link = again[0]
                s.wait_console(BACK)
            for n in range(requests):
                s.read_sector(n % 1024)
            s.halt()
            self.assertEqual(s.wait(), 0, s.stderr)
            with open(log, encoding="latin-1") as f:
                return [line for line in f if "ioctl(" in line]

        few, many, reopened = ioctls(5), ioctls(60), ioctls(5, reopen=True)
        asked = [line for line in few if "TIOCGSERIAL" in line]
        self.assertEqual(len(asked), 1, "asked once at open")
        self.assertIn("ENOTTY", asked[0], "a pseudo-terminal has no serial driver")
        self.assertFalse([line for line in few + reopened if "TIOCSSERIAL" in line], "nothing more done")
        self.assertEqual(len(many), len(few), "no request costs an ioctl")
        self.assertEqual(len([line for line in reopened if "TIOCGSERIAL" in line]), 2, "asked again on a reopen")

    def test_pty_named_by_number_is_not_reopened(self):
        s = self.server()
        s.wait_started()
        content = saved_file(s)
        self.drop(s)
        # Another program's new terminal gets the number (the lowest free
        # one): lower numbers are held, higher ones given back, until it does.
        number = int(s.link_path.rsplit("/", 1)[1])
        others = []
        self.addCleanup(lambda: [os.close(m) for m, _ in others])
        deadline = time.monotonic() + 5
        while not others or others[-1][1] != s.link_path:
            if time.monotonic() > deadline:
                self.skipTest("the pty number stayed with another program")
            master, path = open_pty()
            if int(path.rsplit("/", 1)[1]) > number:
                os.close(master)
                time.sleep(0.02)
            else:
                others.append((master, path))
        wait_count(self, s, REFUSED.format(s.link_path, "a new pseudo-terminal under the old one's number"), 1)
        self.assertTrue(nothing_arrives(others[-1][0], 1.2))
        self.assertNotIn(BACK, s.console_text())
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)

    @unittest.skipUnless(shutil.which("socat"), "needs socat")
    def test_a_dangling_link_does_not_take_another_sessions_terminal_under_its_number(self):
        def socat_pair(name):
            """socat's pair of pseudo-terminals with links name-pc (the
            server's) and name-hh (the handheld's): (process, pc, hh)."""
            pc, hh = (os.path.join(self.dir, f"{name}-{end}") for end in ("pc", "hh"))
            def made():
                return [(os.lstat(link).st_ino, os.lstat(link).st_ctime_ns) if os.path.lexists(link) else None
                        for link in (pc, hh)]
            # A link left by an earlier socat is made anew: another inode, or
            # the same one with a newer status change.
            before = made()
            p = subprocess.Popen(["socat", f"pty,raw,echo=0,link={pc}", f"pty,raw,echo=0,link={hh}"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
            deadline = time.monotonic() + 10
            while any(now == then for now, then in zip(made(), before)) or not all(map(os.path.exists, (pc, hh))):
                if time.monotonic() > deadline:
                    self.fail("socat made no links")
                time.sleep(0.02)
            return p, pc, hh

        def handheld(hh):
            fd = os.open(hh, os.O_RDWR | os.O_NOCTTY)

            def close():
                with contextlib.suppress(OSError):
                    os.close(fd)
            self.addCleanup(close)
            return fd

        socat_a, pc_a, hh_a = socat_pair("a")
        number = os.path.realpath(pc_a)
        a = self.server(link_path=pc_a)
        a.link = handheld(hh_a)
        a.wait_started()
        content = saved_file(a)
        # Session A's socat is killed: its links dangle, its numbers are free.
        socat_a.kill()
        socat_a.wait()
        os.close(a.link)
        a.link = None
        a.wait_console(LOST)
        # Another session's socat gets the same number (the lowest free one):
        # lower ones are held until it does, and a try that other programs'
        # terminals (tests alongside) got in the way of is made again.
        _, pc_b, hh_b = self.pair_at_number(socat_pair, number)
        time.sleep(2.2)  # two retries of server A
        b = self.server(link_path=pc_b)
        b.link = handheld(hh_b)
        b.wait_started()
        self.assertEqual(b.read_sector(0)[0], 0xF0, "the other session's server has its terminal")
        b.halt()
        self.assertEqual(b.wait(), 0, b.stderr)
        wait_count(self, a, REFUSED.format(pc_a, f"{number} is a new pseudo-terminal under the lost one's number, "
                                                "and the symbolic link to it is unchanged; it is taken once the link "
                                                "is made anew"), 1)
        self.assertNotIn(BACK, a.console_text())

        # Session A's socat started again makes its links anew: taken back.
        _, pc_a, hh_a = socat_pair("a")
        a.link = handheld(hh_a)
        wait_count(self, a, BACK, 1)
        self.assertEqual(a.read_sector(0)[0], 0xF0)
        a.halt()
        self.assertEqual(a.wait(), 0)
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)

    def pair_at_number(self, socat_pair, number):
        """socat_pair("b") once its first pseudo-terminal is /dev/pts/`number`."""
        held = []
        self.addCleanup(lambda: [os.close(m) for m in held])
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            master, path = open_pty()
            if path != number:
                if int(path.rsplit("/", 1)[1]) < int(number.rsplit("/", 1)[1]):
                    held.append(master)
                else:  # not free yet, or another program's now
                    os.close(master)
                    time.sleep(0.02)
                continue
            os.close(master)
            socat, pc, hh = socat_pair("b")
            if os.path.realpath(pc) == number:
                return socat, pc, hh
            socat.terminate()  # it removes its links
            socat.wait()
        self.skipTest("the pty number stayed with other programs")

    def test_reopened_device_gets_the_line_settings_and_its_own_back(self):
        # A pseudo-terminal keeps the speed, stop bits and flow control that
        # it is given (it forces CS8 and no parity itself).
        line_bits = termios.CSTOPB | termios.CRTSCTS
        wanted_bits = line_bits
        for end in ("halt", "break"):
            with self.subTest(end=end):
                first = open_pty()
                attrs = termios.tcgetattr(first[0])
                attrs[2] = (attrs[2] & ~line_bits) | wanted_bits
                attrs[4] = attrs[5] = termios.B19200
                termios.tcsetattr(first[0], termios.TCSANOW, attrs)
                s, link = self.linked_server(first)
                for k in (1, 2):
                    os.close(s.link)
                    s.link = None
                    wait_count(self, s, LOST, k)
                    master, path = open_pty()
                    own = termios.tcgetattr(master)
                    self.assertEqual(own[4], termios.B38400, "a fresh device has the kernel's defaults")
                    repoint(link, path)
                    s.link = master
                    # The console names the settings it came back with.
                    wait_count(self, s, f"{BACK}{link}: 19200 baud, 8 data bits, no parity, 2 stop bits, "
                                       "hardware flow control (RTS/CTS)).\n", k)
                    now = termios.tcgetattr(master)
                    self.assertEqual(now[4:6], [termios.B19200, termios.B19200])
                    self.assertEqual(now[2] & line_bits, wanted_bits)
                    self.assertEqual(now[3] & (termios.ICANON | termios.ECHO | termios.ISIG), 0, "raw as usual")
                    self.assertEqual(s.read_sector(0)[0], 0xF0)
                if end == "halt":
                    s.halt()
                    self.assertEqual(s.wait(), 0)
                else:
                    s.type(b"\x03")
                    self.assertEqual(s.wait(), 1)
                self.assertEqual(termios.tcgetattr(master), own, "the device gets its own settings back")

    def test_reply_that_the_line_does_not_take_lets_the_operator_halt(self):
        for how in ("output held, SIGTERM", "output held, Ctrl-D", "replies never read, SIGTERM"):
            with self.subTest(how=how):
                # The line is held through a descriptor opened before the
                # server made the terminal its own (TIOCEXCL keeps all but
                # root out after that).
                s = self.server(hold_slave=how.startswith("output held"))
                s.wait_started()
                content = saved_file(s)
                held = None
                if how.startswith("output held"):
                    held = os.dup(s.link_slave)
                    termios.tcflow(held, termios.TCOOFF)  # what a deasserted CTS does
                    s.send(b"R\x2c\x00")
                    self.assertTrue(nothing_arrives(s.link, 0.2))
                else:
                    os.set_blocking(s.link, False)
                    while select.select([], [s.link], [], 0.5)[1]:
                        try:
                            os.write(s.link, b"R\x2c\x00" * 100)
                        except BlockingIOError:
                            pass
                    os.set_blocking(s.link, True)
                if how.endswith("Ctrl-D"):
                    s.type(b"\x04")
                else:
                    s.signal(signal.SIGTERM)
                self.assertEqual(s.wait(), 0)
                self.assertIn(HALTED + 'Writing "SAVED.TXT" ... done\ndone.\n', s.console_text())
                with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
                    self.assertEqual(f.read(), content)
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))
                if held is not None:
                    termios.tcflow(held, termios.TCOON)
                    self.assertTrue(nothing_arrives(s.link, 0.2), "the reply was abandoned")
                    os.close(held)

    def test_halt_signal_waits_for_the_request_in_progress(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                s = self.server()
                s.wait_started()
                handheld = VolumeBuilder()
                handheld.chain([2, 3, 4])
                handheld.save(s)  # data and FAT; the directory sector comes last
                handheld.entry(0, "SAVED", "TXT", 300, 2)
                request = b"W\x0c\x00" + bytes(handheld.root[:128]) + b"\x00\xff"
                s.send(request[:60])
                s.wait_console_end("\rW")
                s.signal(sig)
                self.assertTrue(nothing_arrives(s.link, 0.4), "a slow line pauses inside the request")
                s.send(request[60:])
                self.assertEqual(read_exactly(s.link, 1, timeout=3), b"\x00")
                self.assertEqual(s.wait(), 0)
                with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
                    self.assertEqual(f.read(), b"".join(handheld.data[c] for c in (2, 3, 4))[:300])
                os.unlink(os.path.join(self.dir, "SAVED.TXT"))

    @needs_root
    def test_break_gives_the_device_back_unlocked(self):
        s = self.server()
        s.wait_started()
        os.chmod(s.link_path, 0o666)
        opener = NOBODY + [SYSTEM_PYTHON, "-c", "import os, sys; os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY))",
                           s.link_path]
        busy = subprocess.run(opener, capture_output=True, text=True)
        self.assertNotEqual(busy.returncode, 0, "locked while serving")
        self.assertIn("Device or resource busy", busy.stderr)
        s.type(b"\x03")
        self.assertEqual(s.wait(), 1)
        after = subprocess.run(opener, capture_output=True, text=True)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertEqual(termios.tcgetattr(s.link), s.link_settings)


if __name__ == "__main__":
    unittest.main()
