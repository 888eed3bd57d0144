"""hedra-client on the ordinary mistakes and host errors: one line
"hedra-client: WHAT: REASON" and status 1, never a traceback; destinations
checked before the disk is read; commands that would ruin the fixed layout
refused; progress on a terminal only."""

import fcntl
import os
import pty
import re
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import CLIENT, NOBODY, VERSION, copy_for_another_user, needs_root
from hedra_testing import Server, VolumeBuilder

BIG = 120000                 # 938 clusters: 40 are left free
SMALL = b"one of two X.TXT\n"


def one_error_line(test, result, *parts):
    """Status 1, and standard error is one line 'hedra-client: ...' holding parts."""
    err = result.stderr.decode("utf-8", "replace")
    lines = [line for line in err.splitlines() if not line.startswith("hedra-client: read ")]
    test.assertEqual(result.returncode, 1, err)
    test.assertNotIn("Traceback", err)
    test.assertEqual(len(lines), 1, err)
    test.assertTrue(lines[0].startswith("hedra-client: "), err)
    for part in parts:
        test.assertIn(part, lines[0])
    return lines[0]


def sectors_read(result):
    found = re.search(r"read (\d+) sectors", result.stderr.decode())
    return int(found.group(1)) if found else None


class ClientOnAServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.dir = tmp.name
        for sub in ("a", "b", "out", "work"):
            os.mkdir(os.path.join(cls.dir, sub))
        for sub in ("a", "b"):          # two imported files, one 8.3 name
            with open(os.path.join(cls.dir, sub, "x.txt"), "wb") as f:
                f.write(SMALL + sub.encode())
        cls.big = bytes(i * 13 % 251 for i in range(BIG))
        with open(os.path.join(cls.dir, "big.bin"), "wb") as f:
            f.write(cls.big)
        names = [os.path.join(cls.dir, n) for n in ("a/x.txt", "b/x.txt", "big.bin")]
        # The console is a file: a pty that nobody reads would fill up.
        cls.server = Server(names, cwd=os.path.join(cls.dir, "out"), console="pipe")
        cls.addClassCleanup(cls.server.close)
        cls.server.read_sector(0)           # answers once the import is done
        cls.work = os.path.join(cls.dir, "work")

    def client(self, *args, user=(), program=CLIENT, **kw):
        fd = self.server.link
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        return subprocess.run([*user, program, "--stats", "--link", f"/dev/fd/{fd}", *args],
                              pass_fds=(fd,), cwd=kw.pop("cwd", self.work), timeout=kw.pop("timeout", 60), **kw)

    def tearDown(self):
        left = [n for n in os.listdir(self.work) if n.startswith(".hedra-client")]
        self.assertEqual(left, [], "no temporary file is left behind")

    def test_mistakes_and_host_errors_are_one_line(self):
        missing_dir = os.path.join(self.dir, "no", "such")
        cases = [
            (["get", "NOSUCH.TXT", "-"], ["NOSUCH.TXT: no such file on the disk"]),
            (["get", "BIG.BIN", os.path.join(missing_dir, "big")], [missing_dir, "No such file"]),
            (["get", "BIG.BIN", "/dev/full"], ["/dev/full: No space left on device"]),
            (["mirror", os.path.join(missing_dir, "disk.img")], ["No such file or directory"]),
            (["mirror", "/etc/hostname/disk.img"], ["Not a directory"]),
            (["put", os.path.join(self.dir, "missing"), "M.TXT"], ["missing: No such file or directory"]),
            (["put", self.dir, "D.TXT"], ["Is a directory"]),
            (["mtools", "ls", "::"], ["ls: mtools has no such command"]),
            (["mtools", "mdirr", "::"], ["mdirr: mtools has no such command"]),
            (["get"], ["get: the following arguments are required: name"]),
            (["frobnicate"], ["invalid choice"]),
            (["--timeout", "soon", "ls"], ["command line", "invalid float value"]),
        ] + [(["--timeout", t, "ls"], ["--timeout", f"{t}: give a number of seconds above 0"])
             for t in ("-1", "0", "nan", "inf", "1e300")]
        for args, parts in cases:
            with self.subTest(args=args):
                one_error_line(self, self.client(*args), *parts)

    def test_destination_is_checked_before_the_disk_is_read(self):
        missing = os.path.join(self.dir, "no", "such")
        for args in (["get", "BIG.BIN", os.path.join(missing, "big")],
                     ["mirror", os.path.join(missing, "disk.img")]):
            with self.subTest(args=args):
                result = self.client(*args)
                one_error_line(self, result, missing)
                self.assertEqual(sectors_read(result), 0)

    @needs_root
    def test_unwritable_destination_for_another_user(self):
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o755)                 # root's: nobody may not write here
        self.addCleanup(shutil.rmtree, locked)
        program, _ = copy_for_another_user(self, CLIENT, os.path.join(os.path.dirname(CLIENT), "hedra_protocol.py"))
        for args in (["get", "BIG.BIN", os.path.join(locked, "big")], ["mirror", "disk.img"]):
            with self.subTest(args=args):
                result = self.client(*args, user=NOBODY, cwd=locked, program=program)
                one_error_line(self, result, "Permission denied")
                self.assertEqual(sectors_read(result), 0)
        self.assertEqual(os.listdir(locked), [])

    @needs_root
    def test_a_link_in_a_shared_directory_is_replaced_not_followed(self):
        """Another user plants links in a sticky directory that everyone may
        write; a get there replaces each link with the file."""
        shared = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, shared)
        os.chmod(shared, 0o1777)
        private = tempfile.mkdtemp()               # the victim's, 0700
        self.addCleanup(shutil.rmtree, private)
        precious = os.path.join(private, "precious.txt")
        with open(precious, "wb") as f:
            f.write(b"precious\n")
        planted = {"BIG.BIN": precious, "out.bin": precious, "into": private}
        for name, target in planted.items():
            subprocess.run([*NOBODY, "ln", "-s", target, os.path.join(shared, name)], check=True, cwd="/")
        for args in (["get", "BIG.BIN", shared], ["get", "BIG.BIN", os.path.join(shared, "out.bin")],
                     ["get", "BIG.BIN", os.path.join(shared, "into")]):
            with self.subTest(args=args):
                result = self.client(*args)
                self.assertEqual(result.returncode, 0, result.stderr)
        with open(precious, "rb") as f:
            self.assertEqual(f.read(), b"precious\n")
        self.assertEqual(os.listdir(private), ["precious.txt"])
        for name in planted:
            path = os.path.join(shared, name)
            self.assertFalse(os.path.islink(path), name)
            self.assertEqual(os.stat(path).st_uid, os.geteuid())
            with open(path, "rb") as f:
                self.assertEqual(f.read(), self.big)

    def shared_directory(self):
        """A new sticky directory that every user may write, as /tmp is."""
        shared = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, shared)
        os.chmod(shared, 0o1777)
        return shared

    @needs_root
    def test_a_file_planted_in_a_shared_directory_gives_the_result_no_mode(self):
        """Another user plants files under the names a get writes: the
        user's data gets the user's default mode, never the planted file's
        (setuid, or writable by everyone). The user's own file keeps its
        mode, less the set-id bits."""
        shared = self.shared_directory()
        umask = os.umask(0)
        os.umask(umask)
        planted = {"BIG.BIN": 0o4777, "open.bin": 0o666}
        for name, mode in planted.items():
            subprocess.run([*NOBODY, "sh", "-c", 'touch "$0" && chmod "$1" "$0"', os.path.join(shared, name),
                            oct(mode)[2:]], check=True, cwd="/")
        own = {"mine.bin": (0o4750, 0o750), "private.bin": (0o600, 0o600)}
        for name, (mode, _) in own.items():
            path = os.path.join(shared, name)
            with open(path, "wb"):
                pass
            os.chmod(path, mode)
        for args, name in ((["get", "BIG.BIN", shared], "BIG.BIN"),
                           (["get", "BIG.BIN", os.path.join(shared, "open.bin")], "open.bin"),
                           (["get", "BIG.BIN", os.path.join(shared, "mine.bin")], "mine.bin"),
                           (["get", "BIG.BIN", os.path.join(shared, "private.bin")], "private.bin")):
            with self.subTest(args=args):
                self.assertEqual(self.client(*args).returncode, 0)
                st = os.lstat(os.path.join(shared, name))
                self.assertEqual(st.st_uid, os.geteuid())
                wanted = own[name][1] if name in own else 0o666 & ~umask
                self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(wanted))
                with open(os.path.join(shared, name), "rb") as f:
                    self.assertEqual(f.read(), self.big)

    @needs_root
    def test_a_fifo_planted_in_a_shared_directory_is_replaced_not_written(self):
        """Another user's FIFO under the name a get writes would hand them
        the data, or hold the get for ever with no reader: it is replaced
        by the user's file, never opened."""
        shared = self.shared_directory()
        for name in ("BIG.BIN", "out.bin"):
            subprocess.run([*NOBODY, "mkfifo", os.path.join(shared, name)], check=True, cwd="/")
        for args, name in ((["get", "BIG.BIN", shared], "BIG.BIN"),
                           (["get", "BIG.BIN", os.path.join(shared, "out.bin")], "out.bin")):
            with self.subTest(args=args):
                result = self.client(*args, timeout=20)
                self.assertEqual(result.returncode, 0, result.stderr)
                st = os.lstat(os.path.join(shared, name))
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(st.st_uid, os.geteuid())
                with open(os.path.join(shared, name), "rb") as f:
                    self.assertEqual(f.read(), self.big)

    def test_the_users_own_fifo_is_written_directly(self):
        fifo = os.path.join(self.work, "mine.fifo")
        os.mkfifo(fifo)
        self.addCleanup(os.unlink, fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        result = self.client("get", "BIG.BIN", fifo)
        self.assertEqual((result.returncode, reader.communicate(timeout=20)[0]), (0, self.big))
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_the_users_own_links_to_a_directory_or_device_are_followed(self):
        mine = os.path.join(self.work, "mine")
        target = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, target)
        os.symlink(target, mine)
        self.addCleanup(os.unlink, mine)
        self.assertEqual(self.client("get", "BIG.BIN", "mine").returncode, 0)
        with open(os.path.join(target, "BIG.BIN"), "rb") as f:
            self.assertEqual(f.read(), self.big)
        result = self.client("get", "BIG.BIN", "/dev/stdout")
        self.assertEqual((result.returncode, result.stdout), (0, self.big))
        self.assertTrue(os.path.islink("/dev/stdout"))

    def test_closed_output_ends_quietly_as_ls_and_cat_do(self):
        for args in (["ls"], ["get", "BIG.BIN", "-"]):
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)                 # as `hedra-client ls | head -1` once head is gone
                try:
                    result = self.client(*args, stdout=writer)
                finally:
                    os.close(writer)
                self.assertEqual(result.returncode, -signal.SIGPIPE)
                self.assertRegex(result.stderr.decode(), r"\Ahedra-client: read \d+ sectors, wrote 0\n\Z")
        piped = subprocess.run(f"{shlex.quote(CLIENT)} --link /dev/fd/{self.server.link} ls | head -1",
                               shell=True, pass_fds=(self.server.link,), capture_output=True, timeout=60)
        self.assertEqual((piped.returncode, piped.stderr), (0, b""))
        self.assertEqual(len(piped.stdout.splitlines()), 1)

    def test_full_output_is_an_error(self):
        with open("/dev/full", "wb") as full:
            one_error_line(self, self.client("get", "BIG.BIN", "-", stdout=full),
                           "standard output: No space left on device")

    def test_a_failed_get_leaves_an_older_file_as_it_was(self):
        old = os.path.join(self.work, "kept.txt")
        with open(old, "wb") as f:
            f.write(b"older")
        one_error_line(self, self.client("get", "NOSUCH.TXT", old), "no such file")
        with open(old, "rb") as f:
            self.assertEqual(f.read(), b"older")
        self.assertEqual(self.client("get", "BIG.BIN", old).returncode, 0)
        with open(old, "rb") as f:
            self.assertEqual(f.read(), self.big)

    def test_full_disk_passes_on_mtools_message(self):
        path = os.path.join(self.work, "large.bin")
        with open(path, "wb") as f:
            f.write(bytes(41 * 128))
        line = one_error_line(self, self.client("put", path, "LARGE.BIN"), "hedra-client: mcopy: ")
        self.assertRegex(line, "(?i)disk full")
        listing = self.client("ls").stdout.decode()
        self.assertNotIn("LARGE.BIN", listing)
        self.assertIn("5120 bytes free", listing, "the failed copy left no cluster in use")

    def test_commands_that_would_ruin_the_layout_are_refused(self):
        before = self.client("mirror", "--raw", "before.img")
        self.assertEqual(before.returncode, 0)
        for args in (["mformat", "::"], ["mformat", "-C", "-f", "160", "::"], ["/usr/bin/mformat", "::"],
                     ["mpartition", "-I", "::"], ["mclasserase", "::"], ["mtools", "-c", "mformat", "::"]):
            with self.subTest(args=args):
                result = self.client("mtools", *args)
                one_error_line(self, result, "refused")
                self.assertNotRegex(result.stderr, rb"wrote [1-9]")
        self.client("mirror", "--raw", "after.img")
        with open(os.path.join(self.work, "before.img"), "rb") as a, \
                open(os.path.join(self.work, "after.img"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_put_onto_a_name_two_entries_hold(self):
        path = os.path.join(self.work, "new.txt")
        with open(path, "wb") as f:
            f.write(b"new")
        result = self.client("put", path, "X.TXT")
        line = one_error_line(self, result, "put X.TXT", "2 entries")
        self.assertIn("another NAME", line)
        self.assertIn(b"wrote 0", result.stderr)
        listing = self.client("ls").stdout.decode()
        self.assertEqual(listing.count(" X.TXT"), 2, listing)

    def test_progress_on_a_terminal_only(self):
        plain = self.client("get", "BIG.BIN", "plain.bin")
        self.assertEqual(plain.returncode, 0)
        self.assertNotIn(b"KiB/s", plain.stderr)
        master, slave = pty.openpty()
        try:
            result = self.client("get", "BIG.BIN", "shown.bin", stderr=slave)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            os.close(master)
        self.assertEqual(result.returncode, 0, shown)
        self.assertRegex(shown.decode(), r"get BIG\.BIN: 938 of 938 sectors, [\d.]+ KiB/s, 0:00 left")
        with open(os.path.join(self.work, "shown.bin"), "rb") as f:
            self.assertEqual(f.read(), self.big)


def tree(top):
    """Every file and link under `top`, by its path relative to it."""
    found = set()
    for directory, dirs, files in os.walk(top):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(directory, d))]:
            found.add(os.path.relpath(os.path.join(directory, name), top))
    return found


class NamesFromTheDisk(unittest.TestCase):
    """A disk whose long names would choose a path or act on a terminal: get
    writes the 8.3 name instead, or refuses; ls shows them escaped."""

    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.top = tmp.name
        cls.dest = os.path.join(cls.top, "home", "user")
        os.makedirs(cls.dest)
        cls.hostile = [
            "../../escaped.txt", os.path.join(cls.top, "absolute.txt"), "..\\win.txt", ".profile", "..",
            "esc\x1bc.txt", "bell\x07.txt", "csi\x9b2J.txt", "cr\rhidden.txt", "del\x7f.txt",
        ]
        disk = VolumeBuilder()
        slot = 0
        names = [(f"N{i}", "TXT", long) for i, long in enumerate(cls.hostile)]
        names += [("PLAIN", "TXT", "A plain long name.txt"), ("A\x1bB", "TXT", "../worse.txt"),
                  ("TITLE", "", "\x1b]0;owned\x07")]
        cls.data = {}
        for i, (name, ext, long) in enumerate(names):
            short = f"{name}.{ext}" if ext else name
            cls.data[short] = f"file {short!r}\n".encode()
            disk.chain([2 + i], data=lambda c, d=cls.data[short]: d.ljust(128, b"\0"))
            slot = disk.long_entry(slot, long, name, ext, len(cls.data[short]), 2 + i)
        served = tempfile.TemporaryDirectory()     # the server's own files stay out of the tree
        cls.addClassCleanup(served.cleanup)
        cls.server = Server(cwd=served.name, console="pipe")
        cls.addClassCleanup(cls.server.close)
        disk.save(cls.server)

    def client(self, *args):
        fd = self.server.link
        return subprocess.run([CLIENT, "--link", f"/dev/fd/{fd}", *args], pass_fds=(fd,),
                              cwd=self.dest, capture_output=True, timeout=60)

    def test_a_long_name_that_is_no_plain_file_name_gives_the_8_3_name(self):
        for i, long in enumerate(self.hostile):
            short = f"N{i}.TXT"
            for dest in ([], ["."], [self.dest]):
                with self.subTest(long=long, dest=dest):
                    result = self.client("get", short, *dest)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(tree(self.top), {os.path.join("home", "user", short)})
                    with open(os.path.join(self.dest, short), "rb") as f:
                        self.assertEqual(f.read(), self.data[short])
                    os.unlink(os.path.join(self.dest, short))

    def test_a_plain_long_name_and_a_name_the_user_gives_are_used(self):
        self.assertEqual(self.client("get", "PLAIN.TXT").returncode, 0)
        self.assertEqual(self.client("get", "N0.TXT", "../given.txt").returncode, 0)
        self.assertEqual(tree(self.top), {"home/user/A plain long name.txt", "home/given.txt"})
        for name in tree(self.top):
            os.unlink(os.path.join(self.top, name))

    def test_both_names_unusable_is_refused_until_the_user_names_the_file(self):
        result = self.client("get", "A?B.TXT")
        one_error_line(self, result, "../worse.txt: the disk's name is no plain file name", "DEST")
        self.assertEqual(tree(self.top), set())
        self.assertEqual(self.client("get", "A?B.TXT", "worse.txt").returncode, 0)
        self.assertEqual(tree(self.top), {"home/user/worse.txt"})
        os.unlink(os.path.join(self.dest, "worse.txt"))

    def test_ls_escapes_control_characters_as_the_server_does(self):
        result = self.client("ls")
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        self.assertFalse(re.search("[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]", out), repr(out))
        for shown in ("esc\\x1bc.txt", "bell\\x07.txt", "csi\\x9b2J.txt", "cr\\x0dhidden.txt",
                      "del\\x7f.txt", "A\\x1bB.TXT", "\\x1b]0;owned\\x07"):
            self.assertIn(shown, out)


class PacedLink:
    """A socket pair between the client and the server's link that passes the
    client's bytes on at `rate` bytes a second, as a slow serial line would."""

    def __init__(self, server, rate):
        self.ours, self.theirs = socket.socketpair()
        self.server, self.rate, self.sent, self.stop = server, rate, 0, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        started = time.monotonic()
        while not self.stop:
            ready = select.select([self.ours, self.server.link], [], [], 0.05)[0]
            if self.server.link in ready:
                self.ours.sendall(os.read(self.server.link, 4096))
            if self.ours in ready:
                chunk = self.ours.recv(256)
                if not chunk:
                    break
                self.sent += len(chunk)
                time.sleep(max(0.0, started + self.sent / self.rate - time.monotonic()))
                os.write(self.server.link, chunk)

    def close(self):
        if self.stop:
            return
        self.stop = True
        self.thread.join()
        self.ours.close()
        self.theirs.close()


class CtrlCDuringAPut(unittest.TestCase):
    """Ctrl-C in the middle of a put of a 108 KB file over a slow line stops
    the client within a second and leaves the disk as it was."""

    SIZE = 108 * 1024
    RATE = 20000                                   # bytes a second: the put takes about 6 s

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.server = Server(cwd=self.tmp, console="pipe")
        self.addCleanup(self.server.close)
        self.source = os.path.join(self.tmp, "big.bin")
        with open(self.source, "wb") as f:
            f.write(bytes(i * 7 % 253 for i in range(self.SIZE)))

    def direct(self, *args):
        fd = self.server.link
        return subprocess.run([CLIENT, "--link", f"/dev/fd/{fd}", *args], pass_fds=(fd,),
                              cwd=self.tmp, capture_output=True, timeout=60)

    def mtools_view(self):
        self.assertEqual(self.direct("mirror", "disk.img").returncode, 0)
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        image = os.path.join(self.tmp, "disk.img")
        listing = subprocess.run(["mdir", "-i", image, "::"], env=env, capture_output=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        return listing.stdout.decode()

    def test_ctrl_c_mid_put(self):
        before = self.mtools_view()
        line = PacedLink(self.server, self.RATE)
        self.addCleanup(line.close)
        fd = line.theirs.fileno()
        client = subprocess.Popen([CLIENT, "--link", f"/dev/fd/{fd}", "put", self.source, "BIG.BIN"],
                                  pass_fds=(fd,), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        while line.sent < 30000 and client.poll() is None:
            time.sleep(0.01)
        client.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        out, err = client.communicate(timeout=60)
        took = time.monotonic() - signalled
        line.close()                               # the server's link is the test's again
        print(f"\nCtrl-C after {line.sent} bytes of the put: the client stopped in {took:.2f} s")
        self.assertEqual(client.returncode, 130, err)
        self.assertEqual(err.decode(), "hedra-client: put BIG.BIN: interrupted; nothing was committed; "
                                       "the disk is as it was\n")
        self.assertEqual(out, b"")
        self.assertLess(took, 1.0)
        self.assertEqual(self.mtools_view(), before)
        saved = self.direct("put", self.source, "BIG.BIN")
        self.assertEqual((saved.returncode, saved.stdout), (0, b"saved as BIG.BIN; written to the host at halt\n"))
        with open(self.source, "rb") as f:
            self.assertEqual(self.direct("get", "BIG.BIN", "-").stdout, f.read())


class ClientWithoutAServer(unittest.TestCase):
    def run_client(self, *args, **kw):
        return subprocess.run([CLIENT, *args], capture_output=True, timeout=30, **kw)

    def test_version(self):
        result = self.run_client("--version")
        self.assertEqual((result.returncode, result.stdout.decode()), (0, f"hedra-client {VERSION}\n"))

    def test_an_mtools_commands_help_needs_no_link(self):
        env = {k: v for k, v in os.environ.items() if k != "HEDRA_LINK"}
        master, slave = os.openpty()             # a link on which no server answers
        try:
            for link in ([], ["--link", os.ttyname(slave)]):
                with self.subTest(link=link):
                    started = time.monotonic()
                    result = self.run_client(*link, "mtools", "mdir", "--help", env=env)
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(b"Usage: mdir", result.stdout + result.stderr)
        finally:
            os.close(master)
            os.close(slave)

    def test_link_missing_silent_or_busy(self):
        env = {k: v for k, v in os.environ.items() if k != "HEDRA_LINK"}
        one_error_line(self, self.run_client("ls", env=env), "link", "--link")
        one_error_line(self, self.run_client("--link", "/dev/nonexistent-hedra", "ls"),
                       "link /dev/nonexistent-hedra: No such file or directory")
        master, slave = os.openpty()
        try:
            silent = self.run_client("--timeout", "0.3", "--link", os.ttyname(slave), "ls")
            fcntl.flock(slave, fcntl.LOCK_EX)
            busy = self.run_client("--link", os.ttyname(slave), "ls")
        finally:
            os.close(master)
            os.close(slave)
        one_error_line(self, silent, "no answer within 0.3 s")
        one_error_line(self, busy, "in use by another program")


if __name__ == "__main__":
    unittest.main()
