"""Runs the real hedra-server the way a user and a handheld would.

The server's link is the slave side of a pseudo-terminal whose master the
test holds (the handheld's end of the cable). Its console (standard input and
standard output) is a second pseudo-terminal, made its controlling terminal,
so that keys typed by the test arrive as from a keyboard and Ctrl-C is a real
break. Standard error is a pipe.

The protocol and the disk's layout live in tools/hedra_protocol.py, the
server runner and the volume builder in tests/hedra_testing.py; importing
this module puts tools/ and tests/ on the module path, so the tests import
it first.
This module names the build under test and holds what several tests share:
the handheld's saved files, reads served in bulk and a server started in
the background, the console's lines of a dropped link, and a session of the
client against a server with files imported. A test module imports only
this and the modules it names, never another test module.
"""

import atexit
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path[:0] = [os.path.join(SOURCE, "tools"), os.path.join(SOURCE, "tests")]

from hedra_protocol import SECTOR_SIZE, project_version  # noqa: E402
from hedra_testing import HALTED, Server, VolumeBuilder, banner, cluster_pattern, read_exactly  # noqa: E402

# Where a server keeps its disk when its directory cannot hold it: a fresh
# state directory per test run, never the user's own.
STATE_HOME = tempfile.mkdtemp(prefix="hedra-state-")
os.environ["XDG_STATE_HOME"] = STATE_HOME
atexit.register(shutil.rmtree, STATE_HOME, True)
STATE_DIR = os.path.join(STATE_HOME, "hedra-server")

SERVER = os.environ.get("HEDRA_SERVER", "build/hedra-server")
BUILD = os.environ.get("HEDRA_BUILD", os.path.dirname(os.path.abspath(SERVER)))
VERSION = os.environ.get("HEDRA_VERSION") or project_version(SOURCE)
BANNER = banner(VERSION)
RECOVER = os.environ.get("HEDRA_RECOVER", os.path.join(os.path.dirname(SERVER), "hedra-recover"))

# A kept disk's size: version 1 (header and 1024 sector records), then
# version 2's back records and origin.
V1_SIZE = 128 + 1024 * 129
KEPT_SIZE = V1_SIZE + 128 + 4096


def recover(cwd, *args):
    """(status, standard output, standard error) of hedra-recover run in `cwd`."""
    r = subprocess.run([RECOVER, *args], cwd=cwd, capture_output=True, timeout=30)
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def read(path):
    with open(path, "rb") as f:
        return f.read()
CLIENT = os.path.join(SOURCE, "tools", "hedra-client")


def kept_disk_name(link_path):
    """The kept disk a server on `link_path` keeps in its current directory."""
    return ".hedra-" + os.path.basename(link_path.rstrip("/")) + ".disk"


def sanitized(program):
    """True for a program built with the sanitizers, whose checks need file
    descriptors and address space of their own."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


# For a test that runs a program as another user (nobody): only root may
# switch to one, so for an ordinary user it is skipped and says why.
needs_root = unittest.skipUnless(os.geteuid() == 0, "runs a program as nobody, which only root may do")
# The command prefix that runs a program as nobody.
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
# A Server wrapper that runs the server as nobody, its link device nobody's.
SERVER_AS_NOBODY = ("sh", "-c", 'chown nobody "$HEDRA_AUX" && exec "$@"', "sh", *NOBODY)


def copy_for_another_user(test, *paths):
    """Copies of `paths` in one new directory that every user may enter and
    read, removed when `test` ends, for a test that runs them as another user
    (nobody): the clone itself may sit in a directory that only its owner can
    enter, as a home directory often is. Returns the copies' paths."""
    directory = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, directory)
    os.chmod(directory, 0o755)
    return [shutil.copy2(path, directory) for path in paths]


class ServerTest(unittest.TestCase):
    """A test case whose servers run in a temporary directory of their own
    (self.dir), closed and removed when the test ends."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def server(self, *args, **kw):
        s = Server(args, cwd=self.dir, **kw)
        self.addCleanup(s.close)
        return s

    def saved(self):
        """What the write-back put in SAVED.TXT (saved_file's name)."""
        with open(os.path.join(self.dir, "SAVED.TXT"), "rb") as f:
            return f.read()


# --- the serial ports present ------------------------------------------------

# The list of serial ports that ends standard error when the link cannot be
# opened (and that hedra-server --ports prints on standard output).
PORT_LIST = re.compile(r"hedra-server: (serial ports present \(HEDRA_AUX names the link\):\n(  \S+  +\S.*\n)+"
                       r"|no serial port present\n|the serial ports present cannot be listed: .*\n)\Z")


def without_port_list(err):
    """A server's standard error without the list of serial ports that ends
    it; an AssertionError when no such list ends it."""
    found = PORT_LIST.search(err)
    if not found:
        raise AssertionError(f"no list of serial ports ends: {err!r}")
    return err[:found.start()]


def serial_guard(log, paths=None):
    """The command prefix that runs a program under strace with every open
    of `paths` (each /dev/ttyS* of this machine, whose first is the system
    console) refused before it is made, and each attempt written to `log`;
    None without strace. An attempt shows as a line of `log`."""
    if not shutil.which("strace"):
        return None
    paths = paths or sorted(glob.glob("/dev/ttyS*")) or ["/dev/ttyS0"]
    calls = "open,openat,openat2,creat"
    return ["strace", "-f", "-qq", "-e", "signal=none", "-o", log, "-e", f"trace={calls}",
            "-e", f"inject={calls}:error=EACCES", *[arg for path in paths for arg in ("-P", path)], "--"]


# --- files the handheld saves ----------------------------------------------

def expected(clusters, size):
    """The first `size` bytes of a file that VolumeBuilder.chain put in `clusters`."""
    return b"".join(cluster_pattern(c) for c in clusters)[:size]


def writing(name, end="done\n"):
    """The console's line for one file written back at halt."""
    return f'Writing "{name}" ... {end}'


def saved_file(server, name="SAVED", ext="TXT", size=300):
    """The handheld saves one file of `size` bytes in clusters 2, 3, 4."""
    handheld = VolumeBuilder()
    handheld.chain([2, 3, 4])
    handheld.entry(0, name, ext, size, 2)
    handheld.save(server)
    return b"".join(handheld.data[c] for c in (2, 3, 4))[:size]


# --- a console kept busy ---------------------------------------------------

# The console's end of a session in which saved_file's file came back.
WRITTEN_BACK = HALTED + 'Writing "SAVED.TXT" ... done\ndone.\n'


def serve_reads(server, count, batch=200):
    """`count` 'R' requests of an unused sector, `batch` at a time."""
    for done in range(0, count, batch):
        n = min(batch, count - done)
        server.send(b"R\x64\x00" * n)
        assert read_exactly(server.link, n * (SECTOR_SIZE + 1), timeout=5) == bytes(n * (SECTOR_SIZE + 1))


# Starts the server in a process group of its own, as a shell starts a
# background job: the terminal's foreground group stays this one's. SIGUSR1
# brings the server to the foreground, as `fg` does, SIGUSR2 sends it back,
# as `bg` does. The server dies with the
# wrapper (PR_SET_PDEATHSIG), so a test's clean-up ends both.
IN_BACKGROUND = ["/usr/bin/python3", "-c", """
import ctypes, os, signal, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)
    os.execv(sys.argv[1], sys.argv[1:])
def to_foreground(*_):
    os.tcsetpgrp(0, pid)
    os.kill(pid, signal.SIGCONT)
def to_background(*_):  # Ctrl-Z, then bg
    os.kill(pid, signal.SIGSTOP)
    os.waitpid(pid, os.WUNTRACED)
    os.tcsetpgrp(0, os.getpgrp())
    os.kill(pid, signal.SIGCONT)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)  # as a shell does, to take the terminal back
signal.signal(signal.SIGUSR1, to_foreground)
signal.signal(signal.SIGUSR2, to_background)
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""]


# --- the console's lines of a dropped link ---------------------------------

LOST = "\nLink lost ("
BACK = "\nLink is back ("


# --- tools/hedra-client against a server with files imported --------------

def pattern(count, seed):
    return bytes((i * 31 + seed * 7 + i // 256) % 256 for i in range(count))


# Files imported at start-up, and what the handheld does with them.
IMPORTED = {
    "text.txt": pattern(1000, 1),     # 8 clusters
    "exact.bin": pattern(256, 2),     # a multiple of 128: an empty last cluster
    "empty.dat": b"",
    "small.txt": b"small file\n",
    "gone.txt": pattern(3000, 3),     # deleted by the handheld
    "unlock.txt": pattern(700, 4),    # read-only bit cleared: comes back
}
# Files the handheld saves, by the name it gives them on the disk.
SAVED = {
    "ONE.BIN": pattern(100, 5),       # one cluster
    "R128.BIN": pattern(128, 6),
    "R256.BIN": pattern(256, 7),
    "SEVERAL.BIN": pattern(7000, 8),  # several KiB, over the deleted file's clusters
}


class Session:
    """One server with the IMPORTED files, and the handheld's requests made
    with tools/hedra-client."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        base = self.tmp.name
        self.host = os.path.join(base, "host")      # the files named on the command line
        self.out = os.path.join(base, "out")        # the server's current directory
        self.work = os.path.join(base, "work")      # the client's files
        for d in (self.host, self.out, self.work):
            os.mkdir(d)
        for name, data in IMPORTED.items():
            self.write(self.host, name, data)
        args = [os.path.join(self.host, n) for n in sorted(IMPORTED)]
        self.server = Server(args, cwd=self.out)

    @staticmethod
    def write(directory, name, data):
        path = os.path.join(directory, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def client(self, *args, check=True):
        """Runs hedra-client on the link; returns (stdout bytes, sectors read,
        sectors written, exit status, standard error)."""
        fd = self.server.link
        result = subprocess.run([CLIENT, "--stats", "--link", f"/dev/fd/{fd}", *args],
                                pass_fds=(fd,), capture_output=True, cwd=self.work, timeout=60)
        err = result.stderr.decode("latin-1")
        if check and result.returncode != 0:
            raise AssertionError(f"hedra-client {' '.join(args)}: status {result.returncode}: {err}")
        stats = re.search(r"read (\d+) sectors, wrote (\d+)", err)
        return result.stdout, int(stats.group(1)), int(stats.group(2)), result.returncode, err

    def raw_disk(self):
        path = os.path.join(self.work, "raw.img")
        self.client("mirror", "--raw", path)
        with open(path, "rb") as f:
            return f.read()

    def close(self):
        self.server.close()
        self.tmp.cleanup()


def wait_count(test, server, text, count, timeout=10.0):
    """Waits until `server`'s console has shown `text` `count` times; fails `test` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while server.console_text().count(text) < count:
        if time.monotonic() > deadline:
            test.fail(f"{text!r} not shown {count} times: {server.console_text()!r}")
        time.sleep(0.02)
