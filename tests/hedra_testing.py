"""Drives a real hedra-server from the PC's side, for the end-to-end tests,
the demo and the bench: the server runner with its link and console on
pseudo-terminals, a volume builder that writes files the way the handheld's
FAT driver does, and the texts the server's console shows.

Built on tools/hedra_protocol.py, the module the client carries; nothing
here is installed, so it lives with the tests, and whoever imports it puts
both tools/ and tests/ on the module path. Standard library only.
"""

import contextlib
import fcntl
import os
import pty
import re
import select
import subprocess
import tempfile
import termios
import time
import tty

from hedra_protocol import (ATTR_ARCHIVE, ATTR_LONG_NAME, DISK_END, ENTRY_SIZE, FAT_SECTORS, HALT_REQUEST,
                            MEDIA_BYTE, READ_REPLY_SIZE, ROOT_FIRST, ROOT_SECTORS, SECTOR_SIZE, WRITE_ACK,
                            WRITE_MARK, Disk, cluster_sector, fat_set, lfn_checksum, pack_entry, read_request,
                            write_request)

# --- what the console shows --------------------------------------------------

STARTED = "\nHedra server started.\n"
HALTED = "\r*\nHedra server halted. Syncing...\n"


def banner(version):
    return f"<<< Hedra Server: file server for the Hedra handheld, version {version} >>>\n\n"


# --- files saved the way the handheld saves them ---------------------------

def cluster_pattern(cluster):
    """128 bytes that tell clusters apart, for test data."""
    return bytes((cluster * 7 + j) & 0xFF for j in range(SECTOR_SIZE))


class VolumeBuilder:
    """Builds FAT, directory and data sectors in memory the way a FAT driver
    would, to be written to a server with save()."""

    def __init__(self):
        self.fat = bytearray(FAT_SECTORS * SECTOR_SIZE)
        self.fat[0] = MEDIA_BYTE
        self.root = bytearray(ROOT_SECTORS * SECTOR_SIZE)
        self.data = {}  # cluster -> 128 bytes

    def fat_set(self, n, value):
        fat_set(self.fat, n, value)

    def chain(self, clusters, end=DISK_END, data=cluster_pattern):
        """Links the clusters in order, the last to `end`, each holding data(c)."""
        for c, following in zip(clusters, clusters[1:]):
            fat_set(self.fat, c, following)
        fat_set(self.fat, clusters[-1], end)
        for c in clusters:
            self.data[c] = data(c)

    def entry(self, k, name, ext, size, first, attr=ATTR_ARCHIVE, time=0, date=0):
        self.root[ENTRY_SIZE * k:ENTRY_SIZE * (k + 1)] = pack_entry(name, ext, size, first, attr, time, date)

    def long_entry(self, k, long_name, name, ext, size, first, attr=ATTR_ARCHIVE):
        """The 8.3 entry with `long_name` before it in long-name pieces, as a
        driver writes them, from slot k on; returns the slot after them. The
        long name is any text, path separators and control characters too."""
        short = pack_entry(name, ext, size, first, attr)
        units = long_name.encode("utf-16-le")
        units += b"\x00\x00" if len(units) % 26 else b""
        units += b"\xff" * (-len(units) % 26)
        pieces = [units[i:i + 26] for i in range(0, len(units), 26)]
        for n, piece in reversed(list(enumerate(pieces, 1))):
            order = n | (0x40 if n == len(pieces) else 0)
            raw = (bytes([order]) + piece[0:10] + bytes([ATTR_LONG_NAME, 0, lfn_checksum(short[0:11])])
                   + piece[10:22] + bytes(2) + piece[22:26])
            self.root[ENTRY_SIZE * k:ENTRY_SIZE * (k + 1)] = raw
            k += 1
        self.root[ENTRY_SIZE * k:ENTRY_SIZE * (k + 1)] = short
        return k + 1

    def sectors(self):
        """(sector, bytes) of every sector that holds something, data first as a driver writes."""
        out = [(cluster_sector(c), block) for c, block in sorted(self.data.items())]
        out += [(s, bytes(self.fat[s * SECTOR_SIZE:(s + 1) * SECTOR_SIZE])) for s in range(FAT_SECTORS)]
        for s in range(ROOT_SECTORS):
            sector = bytes(self.root[s * SECTOR_SIZE:(s + 1) * SECTOR_SIZE])
            if any(sector):
                out.append((ROOT_FIRST + s, sector))
        return out

    def save(self, server):
        """Writes every sector through server.write_sector, each acknowledged."""
        for sector, data in self.sectors():
            assert server.write_sector(sector, data) == WRITE_ACK, sector


# --- pseudo-terminals and a server on them ---------------------------------

LINK_LINE = re.compile(r"^hedra-server: link [^\n]*: (?:(?:\d+ baud|speed unknown), |listening on |connecting to "
                       r"|pseudo-terminal /)[^\n]*\n", re.M)


def split_link_line(err):
    """(the line naming the link and its settings, or "", the rest) of a
    server's standard error."""
    found = LINK_LINE.search(err)
    return (found.group(0), err[:found.start()] + err[found.end():]) if found else ("", err)


def open_pty(raw=True):
    """A new pseudo-terminal: (master fd, slave path). The slave is not kept
    open. raw: set the line raw now, so bytes sent before the server has
    opened it are neither echoed nor edited."""
    master, slave = pty.openpty()
    path = os.ttyname(slave)
    if raw:
        tty.setraw(master)
    os.close(slave)
    return master, path


def set_speed(fd, baud):
    """Sets the line speed of the terminal `fd` (a pty's master sets its slave's)."""
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = getattr(termios, f"B{baud}")
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


def read_exactly(fd, n, timeout=10.0):
    """Reads n bytes from fd or fails after timeout seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"got {len(data)} of {n} bytes: {data!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, n - len(data))
            except OSError:  # EIO: the server has not opened the line yet
                time.sleep(0.01)
                continue
            if not chunk:
                raise EOFError(f"end of file after {len(data)} of {n} bytes")
            data += chunk
    return data


def nothing_arrives(fd, seconds=0.3):
    """True when no byte arrives on fd within `seconds` (a hang-up of the
    other side, which a pty master reports as EIO, is no byte)."""
    ready, _, _ = select.select([fd], [], [], seconds)
    if not ready:
        return True
    try:
        return os.read(fd, 1024) == b""
    except OSError:
        return True


def controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


LINK_ARGUMENT = "{link}"    # in Server's args: replaced by the link's path


class Server:
    """One server process with a pty link and a pty console.

    console="pty" (default) gives it a terminal as stdin and stdout, its
    controlling terminal; console="pipe" gives it a pipe as stdin and a file
    as stdout. program defaults to $HEDRA_SERVER (build/hedra-server);
    hold_slave keeps the link's slave side open too, so the master never
    sees a hang-up; baud sets the link's speed before the server opens it.
    """

    def __init__(self, args=(), cwd=None, link_path=None, console="pty", env=None, raw_link=True,
                 wrapper=(), program=None, hold_slave=False, baud=None):
        self.link_slave = None
        if link_path:
            self.link, self.link_path = None, link_path
        elif hold_slave:
            self.link, self.link_slave = pty.openpty()
            tty.setraw(self.link)
            tty.setraw(self.link_slave)
            self.link_path = os.ttyname(self.link_slave)
        else:
            self.link, self.link_path = open_pty(raw_link)
        if baud:
            set_speed(self.link, baud)
        self.console_mode = console
        self.output = b""
        environment = dict(os.environ)
        environment["HEDRA_AUX"] = self.link_path
        environment.update(env or {})
        if console == "pty":
            self.console, slave = pty.openpty()
            self.console_settings = termios.tcgetattr(self.console)
            stdin = stdout = slave
            preexec = controlling_terminal
        else:
            self.keys_r, self.keys_w = os.pipe()
            self.stdout_file = tempfile.TemporaryFile()
            stdin, stdout, preexec = self.keys_r, self.stdout_file.fileno(), None
            slave = None
        if self.link is not None:
            self.link_settings = termios.tcgetattr(self.link)
        program = program or os.environ.get("HEDRA_SERVER", "build/hedra-server")
        argv = [*wrapper, program, *(self.link_path if a == LINK_ARGUMENT else a for a in args)]
        self.started_at = time.perf_counter()
        self.process = subprocess.Popen(
            argv, cwd=cwd, env=environment, stdin=stdin, stdout=stdout,
            stderr=subprocess.PIPE, preexec_fn=preexec, close_fds=True)
        self.pid = self.process.pid
        if slave is not None:
            os.close(slave)
        else:
            os.close(self.keys_r)

    # ---- the handheld's side ----

    def send(self, data):
        os.write(self.link, bytes(data))

    def read_sector(self, sector):
        """'R': the 129 bytes of the reply."""
        self.send(read_request(sector))
        return read_exactly(self.link, READ_REPLY_SIZE)

    def write_sector(self, sector, data, byte131=0, mark=WRITE_MARK):
        """'W' with a 128-byte sector; returns the reply (b"\\x00" or b"")."""
        self.send(write_request(sector, data, byte131, mark))
        if mark == WRITE_MARK:
            return read_exactly(self.link, 1)
        return b"" if nothing_arrives(self.link) else os.read(self.link, 1024)

    def halt(self):
        self.send(HALT_REQUEST)

    def disk(self):
        """The served disk, read sector by sector over this link."""
        return Disk(lambda n: self.read_sector(n)[:SECTOR_SIZE])

    # ---- the operator's side ----

    def type(self, keys):
        if self.console_mode == "pty":
            os.write(self.console, keys)
        else:
            os.write(self.keys_w, keys)

    def close_keyboard(self):
        if self.console_mode != "pty":
            os.close(self.keys_w)
            self.keys_w = None

    def console_text(self):
        """Everything the console showed so far, with the terminal's CR LF as "\\n"."""
        if self.console_mode == "pty":
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and select.select([self.console], [], [], 0.05)[0]:
                try:
                    chunk = os.read(self.console, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                self.output += chunk
            return self.output.replace(b"\r\n", b"\n").decode("latin-1")
        self.stdout_file.seek(0)
        return self.stdout_file.read().decode("latin-1")

    def wait_console(self, text, timeout=10.0):
        """Waits until the console has shown `text`; returns the whole console."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.console_text()
            if text in shown:
                return shown
            if time.monotonic() > deadline:
                raise TimeoutError(f"console never showed {text!r}; it showed {shown!r}")
            time.sleep(0.02)

    def wait_console_end(self, text, timeout=10.0):
        """Waits until the console's latest output ends with `text` (the
        indicator on screen, say); returns the whole console."""
        deadline = time.monotonic() + timeout
        while True:
            shown = self.console_text()
            if shown.endswith(text):
                return shown
            if time.monotonic() > deadline:
                raise TimeoutError(f"console does not end with {text!r}; it showed {shown[-200:]!r}")
            time.sleep(0.01)

    def wait_started(self):
        return self.wait_console(STARTED + "\rO")

    def error_line(self):
        """The next line of standard error that is not the link's."""
        line = self.process.stderr.readline().decode("latin-1")
        return self.process.stderr.readline().decode("latin-1") if LINK_LINE.fullmatch(line) else line

    def wait(self, timeout=10.0):
        """Waits for the process to end; returns its exit status (negative: signal)."""
        status = self.process.wait(timeout)
        err = self.process.stderr.read().decode("latin-1")
        # The line that names the link and its settings comes first once the
        # link is open; `stderr` is what follows it.
        self.link_line, self.stderr = split_link_line(err)
        self.console_text()
        return status

    def signal(self, number):
        self.process.send_signal(number)

    def signal_server(self, number):
        """Signals the server itself, also when it runs under a wrapper."""
        pid = self.process.pid
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        os.kill(int(children[0]) if children else pid, number)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for fd in (self.link, self.link_slave, getattr(self, "console", None),
                   getattr(self, "keys_w", None)):
            if fd is not None:
                with contextlib.suppress(OSError):
                    os.close(fd)
        self.process.stderr.close()
        if getattr(self, "stdout_file", None):
            self.stdout_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
