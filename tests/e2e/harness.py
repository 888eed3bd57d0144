"""Runs the real hedra-server the way a user and a handheld would.

The server's link is the slave side of a pseudo-terminal whose master the
test holds (the handheld's end of the cable). Its console (standard input and
standard output) is a second pseudo-terminal, made its controlling terminal,
so that keys typed by the test arrive as from a keyboard and Ctrl-C is a real
break. Standard error is a pipe.
"""

import fcntl
import os
import pty
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time
import tty

SERVER = os.environ.get("HEDRA_SERVER", "build/hedra-server")
RECOVER = os.environ.get("HEDRA_RECOVER", os.path.join(os.path.dirname(SERVER), "hedra-recover"))
SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

SECTOR_SIZE = 128
BANNER = "<<< Hedra Server: file server for the Hedra handheld, version 1.03 >>>\n\n"
STARTED = "\nHedra server started.\n"
HALTED = "\r*\nHedra server halted. Syncing...\n"


def kept_disk_name(link_path):
    """The kept disk a server on `link_path` keeps in its current directory."""
    return ".hedra-" + os.path.basename(link_path.rstrip("/")) + ".disk"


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


class Server:
    """One hedra-server process with a pty link and a pty console.

    console="pty" (default) gives it a terminal as stdin and stdout;
    console="pipe" gives it a pipe as stdin and a file as stdout.
    """

    def __init__(self, args=(), cwd=None, link_path=None, console="pty", env=None, raw_link=True,
                 wrapper=()):
        self.link, self.link_path = (None, link_path) if link_path else open_pty(raw_link)
        self.console_mode = console
        self.output = b""
        environment = dict(os.environ)
        environment["HEDRA_AUX"] = self.link_path
        environment.update(env or {})
        if console == "pty":
            self.console, slave = pty.openpty()
            self.console_settings = termios.tcgetattr(self.console)
            stdin = stdout = slave
            preexec = _controlling_terminal
        else:
            self.keys_r, self.keys_w = os.pipe()
            self.stdout_file = tempfile.TemporaryFile()
            stdin, stdout, preexec = self.keys_r, self.stdout_file.fileno(), None
            slave = None
        if self.link is not None:
            self.link_settings = termios.tcgetattr(self.link)
        self.process = subprocess.Popen(
            [*wrapper, SERVER, *args], cwd=cwd, env=environment, stdin=stdin, stdout=stdout,
            stderr=subprocess.PIPE, preexec_fn=preexec, close_fds=True)
        if slave is not None:
            os.close(slave)
        else:
            os.close(self.keys_r)

    # ---- the handheld's side ----

    def send(self, data):
        os.write(self.link, bytes(data))

    def read_sector(self, sector):
        """'R': the 129 bytes of the reply."""
        self.send(b"R" + struct.pack("<H", sector))
        return read_exactly(self.link, SECTOR_SIZE + 1)

    def write_sector(self, sector, data, byte131=0, mark=0xFF):
        """'W' with a 128-byte sector; returns the reply (b"\\x00" or b"")."""
        assert len(data) == SECTOR_SIZE
        self.send(b"W" + struct.pack("<H", sector) + bytes(data) + bytes([byte131, mark]))
        if mark == 0xFF:
            return read_exactly(self.link, 1)
        return b"" if nothing_arrives(self.link) else os.read(self.link, 1024)

    def halt(self):
        self.send(b"D")

    # ---- the operator's side ----

    def type(self, keys):
        if self.console_mode == "pty":
            os.write(self.console, keys)
        else:
            os.write(self.keys_w, keys)

    def close_keyboard(self):
        if self.console_mode != "pty":
            os.close(self.keys_w)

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

    def wait_started(self):
        return self.wait_console(STARTED + "\rO")

    def wait(self, timeout=10.0):
        """Waits for the process to end; returns its exit status (negative: signal)."""
        status = self.process.wait(timeout)
        self.stderr = self.process.stderr.read().decode("latin-1")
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
        for fd in (self.link, getattr(self, "console", None), getattr(self, "keys_w", None)):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.process.stderr.close()
        if getattr(self, "stdout_file", None):
            self.stdout_file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
