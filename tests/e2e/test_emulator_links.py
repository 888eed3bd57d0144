"""The links an emulator's serial port takes, on loopback and pseudo-terminals
only: tcp-listen: (the emulator connects), tcp: (the emulator listens) and
pty[:PATH] (the emulator opens the server's own pseudo-terminal). Each is
served, written back, dropped and back with the same disk; a request cut
short by a drop is not stored; a second connection waits; another user's
connection is refused and named; the closed states cost no CPU."""

import os
import re
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BACK, CLIENT, LOST, NOBODY, WRITTEN_BACK, ServerTest, needs_root, wait_count, writing
from hedra_protocol import READ_REPLY_SIZE, SECTOR_SIZE, WRITE_ACK, Link, read_request, write_request
from hedra_testing import read_exactly

DATA_SECTOR = 600  # a data sector no test file uses
LISTENING = re.compile(r"^hedra-server: link (tcp-listen:\S+): listening on 127\.0\.0\.1:(\d+), "
                       r"waiting for the emulator\n$")
NEW_CONNECTION = "Waiting for a new connection..."
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def wake_ups(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    return -1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def exchange(sock, request, reply_size, timeout=5.0):
    sock.sendall(request)
    return read_exactly(sock.fileno(), reply_size, timeout)


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Emulated(ServerTest):
    def client(self, link, *args):
        """hedra-client on `link`; its standard output."""
        with tempfile.TemporaryDirectory() as work:
            result = subprocess.run([CLIENT, "--link", link, *args], cwd=work, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result.stdout.decode()

    def save_file(self, link, name="SAVED.TXT", data=b"saved over an emulator's link\n"):
        path = os.path.join(self.dir, "to-save")
        with open(path, "wb") as f:
            f.write(data)
        self.client(link, "put", path, name)
        os.unlink(path)
        return data

    def idle_cost(self, server, seconds):
        """(CPU ticks, wake-ups) of the server over `seconds`."""
        ticks, woken = cpu_ticks(server.pid), wake_ups(server.pid)
        time.sleep(seconds)
        return cpu_ticks(server.pid) - ticks, wake_ups(server.pid) - woken


class TcpListen(Emulated):
    def listening(self, aux="tcp-listen:0", **kw):
        """A server on `aux`, which is listening; its port."""
        s = self.server(link_path=aux, **kw)
        line = s.process.stderr.readline().decode()
        found = LISTENING.match(line)
        self.assertTrue(found, line)
        self.assertEqual(found.group(1), aux)
        return s, int(found.group(2))

    def test_served_dropped_and_back_with_the_same_disk(self):
        s, port = self.listening()
        s.wait_started()  # before any emulator connects
        link = f"tcp:127.0.0.1:{port}"
        data = self.save_file(link)
        wait_count(self, s, LOST, 1)
        self.assertIn(f"\nLink is up (tcp-listen:0: connected from 127.0.0.1:", s.console_text())
        self.assertIn(NEW_CONNECTION, s.console_text())
        # The next connection finds the disk as the last one left it.
        self.assertIn("SAVED.TXT", self.client(link, "ls"))
        wait_count(self, s, BACK, 1)
        with connect(port) as sock:
            sock.sendall(b"D")
            self.assertEqual(s.wait(), 0)
        self.assertTrue(s.console_text().endswith(WRITTEN_BACK), s.console_text())
        self.assertEqual(self.saved(), data)
        self.assertEqual(s.stderr, "")

    def test_request_cut_by_a_drop_is_not_stored(self):
        s, port = self.listening()
        with connect(port) as sock:
            before = exchange(sock, read_request(DATA_SECTOR), READ_REPLY_SIZE)
            sock.sendall(write_request(DATA_SECTOR, b"\xaa" * SECTOR_SIZE)[:70])
        wait_count(self, s, LOST, 1)
        with connect(port) as sock:
            # Its first bytes would complete the cut 'W' and be acknowledged;
            # they are a read of their own instead.
            self.assertEqual(exchange(sock, read_request(DATA_SECTOR) * 30, READ_REPLY_SIZE * 30)[:READ_REPLY_SIZE],
                             before)
            self.assertEqual(exchange(sock, write_request(DATA_SECTOR, b"\x55" * SECTOR_SIZE), 1), WRITE_ACK)
            self.assertEqual(exchange(sock, read_request(DATA_SECTOR), READ_REPLY_SIZE)[:SECTOR_SIZE],
                             b"\x55" * SECTOR_SIZE)
            sock.sendall(b"D")
            self.assertEqual(s.wait(), 0)

    def test_second_connection_waits_until_the_first_ends(self):
        s, port = self.listening()
        first = connect(port)
        self.assertEqual(len(exchange(first, read_request(0), READ_REPLY_SIZE)), READ_REPLY_SIZE)
        with connect(port) as second:
            second.sendall(read_request(0))
            self.assertEqual(select.select([second], [], [], 1.0)[0], [], "the second is not served")
            self.assertEqual(len(exchange(first, read_request(1), READ_REPLY_SIZE)), READ_REPLY_SIZE)
            first.close()
            self.assertEqual(len(read_exactly(second.fileno(), READ_REPLY_SIZE, 3)), READ_REPLY_SIZE)
            wait_count(self, s, BACK, 1)
            second.sendall(b"D")
            self.assertEqual(s.wait(), 0)

    @needs_root
    def test_another_users_connection_is_refused_and_named(self):
        s, port = self.listening()
        nobodys = ("import socket, sys\n"
                   f"s = socket.create_connection(('127.0.0.1', {port}))\n"
                   "s.sendall(b'R\\x00\\x00')\n"
                   "s.settimeout(3)\n"
                   "try:\n    print(len(s.recv(200)))\n"
                   "except OSError as e:\n    print(type(e).__name__)\n")
        for _ in range(3):
            result = subprocess.run([*NOBODY, "/usr/bin/python3", "-c", nobodys], capture_output=True, text=True,
                                    timeout=10)
            self.assertIn(result.stdout.strip(), ("0", "ConnectionResetError"), result.stderr)
        with connect(port) as sock:
            self.assertEqual(len(exchange(sock, read_request(0), READ_REPLY_SIZE)), READ_REPLY_SIZE)
            sock.sendall(b"D")
            self.assertEqual(s.wait(), 0)
        refusals = re.findall(r"^hedra-server: refused a connection from 127\.0\.0\.1:\d+: "
                              r"its socket is another user's \(uid 65534, nobody\); only the server's user and root "
                              r"are served$", s.stderr, re.M)
        self.assertEqual(len(refusals), 1, s.stderr)
        self.assertEqual(s.console_text().count("\nLink is up ("), 1)

    def test_listener_beyond_loopback_is_warned_of(self):
        s = self.server(link_path="tcp-listen:0.0.0.0:0")
        first = s.process.stderr.readline().decode()
        self.assertRegex(first, r"^hedra-server: warning: listening on 0\.0\.0\.0:\d+, which is not loopback: anyone "
                                r"who can reach this port can read and write the disk\n$")
        self.assertRegex(s.process.stderr.readline().decode(),
                         r"^hedra-server: link tcp-listen:0\.0\.0\.0:0: listening on 0\.0\.0\.0:\d+")

    def test_no_cpu_while_listening_or_connected(self):
        s, port = self.listening()
        s.wait_started()
        time.sleep(0.7)  # the kept disk's first flush
        self.assertEqual(self.idle_cost(s, 2), (0, 0), "listening")
        with connect(port) as sock:
            exchange(sock, read_request(0), READ_REPLY_SIZE)
            time.sleep(0.7)
            self.assertEqual(self.idle_cost(s, 2), (0, 0), "connected")

    def test_bad_forms_and_a_taken_port_end_the_start(self):
        with socket.create_server(("127.0.0.1", 0)) as taken:
            port = taken.getsockname()[1]
            for aux, why in (("tcp-listen:http", '"http" is no port (0 to 65535)'),
                             ("tcp:127.0.0.1", "no port after the host (tcp:HOST:PORT)"),
                             (f"tcp-listen:{port}", f"cannot listen on 127.0.0.1:{port} (Address already in use)")):
                with self.subTest(aux=aux):
                    s = self.server(link_path=aux)
                    self.assertEqual(s.wait(), 1)
                    self.assertEqual(s.stderr, f"hedra-server: cannot open link device {aux}: {why}\n")


class TcpConnect(Emulated):
    def test_waits_for_the_listener_and_reconnects(self):
        port = free_port()
        s = self.server(link_path=f"tcp:127.0.0.1:{port}")
        s.wait_started()
        time.sleep(2.2)  # a few attempts while nothing listens
        with socket.create_server(("127.0.0.1", port)) as listener:
            listener.settimeout(2.0)
            started = time.monotonic()
            sock, _ = listener.accept()
            self.assertLess(time.monotonic() - started, 2.0)
            with sock:
                self.assertEqual(len(exchange(sock, read_request(0), READ_REPLY_SIZE)), READ_REPLY_SIZE)
            wait_count(self, s, LOST, 1)
            sock, _ = listener.accept()  # within 2 s, or a time-out error
            with sock:
                self.assertEqual(len(exchange(sock, read_request(0), READ_REPLY_SIZE)), READ_REPLY_SIZE)
        # hedra-client as the listening emulator, the disk kept throughout.
        link = f"tcp-listen:{port}"
        data = self.save_file(link)
        self.client(link, "halt")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.saved(), data)
        self.assertEqual(s.link_line, f"hedra-server: link tcp:127.0.0.1:{port}: connecting to 127.0.0.1:{port}\n")
        self.assertEqual(s.stderr, f"hedra-server: waiting for 127.0.0.1:{port} to listen (Connection refused); "
                                   "trying again every second\n")
        console = s.console_text()
        self.assertEqual(console.count(f"\nLink is up (tcp:127.0.0.1:{port}: connected to 127.0.0.1:{port}).\n"), 1)
        self.assertIn("Retrying every second...", console)
        self.assertGreaterEqual(console.count(BACK), 2)


class OwnPty(Emulated):
    def pty_server(self, path=None, **kw):
        """A server on its own pseudo-terminal (linked at `path`); the slave's name."""
        aux = "pty" if path is None else f"pty:{path}"
        s = self.server(link_path=aux, **kw)
        line = s.process.stderr.readline().decode()
        shown = re.escape(aux)
        linked = "" if path is None else f", linked at {re.escape(path)}"
        give = "this" if path is None else re.escape(path)
        found = re.match(rf"^hedra-server: link {shown}: pseudo-terminal (/dev/pts/\d+){linked}: give {give} to the "
                         r"emulator\n$", line)
        self.assertTrue(found, line)
        return s, found.group(1)

    def test_link_made_served_dropped_and_back_and_removed(self):
        path = os.path.join(self.dir, "hedra-handheld")
        s, slave = self.pty_server(path)
        self.assertEqual(os.readlink(path), slave)
        data = self.save_file(path)
        wait_count(self, s, LOST, 1)
        time.sleep(1.2)
        # One look a second: a tick at most, should a timer interrupt land
        # inside one.
        ticks, woken = self.idle_cost(s, 3)
        self.assertLessEqual(ticks, 1, "no CPU while the emulator's end is closed")
        self.assertLessEqual(woken, 4)
        self.assertIn("SAVED.TXT", self.client(path, "ls"))
        wait_count(self, s, BACK, 1)
        self.client(path, "halt")
        self.assertEqual(s.wait(), 0)
        self.assertFalse(os.path.lexists(path), "the link is removed at the end")
        self.assertEqual(self.saved(), data)
        self.assertIn(writing("SAVED.TXT"), s.console_text())

    def test_plain_pty_is_named_for_the_emulator(self):
        s, slave = self.pty_server()
        fd = os.open(slave, os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, read_request(0))
            self.assertEqual(len(read_exactly(fd, READ_REPLY_SIZE)), READ_REPLY_SIZE)
            os.write(fd, b"D")
            self.assertEqual(s.wait(), 0)
        finally:
            os.close(fd)

    def test_link_refused_over_what_exists_and_a_leftover_replaced(self):
        taken = os.path.join(self.dir, "taken")
        with open(taken, "w") as f:
            f.write("mine\n")
        live_master, live_slave = os.openpty()
        self.addCleanup(os.close, live_master)
        self.addCleanup(os.close, live_slave)
        live = os.path.join(self.dir, "live")
        os.symlink(os.ttyname(live_slave), live)
        for path, why in ((taken, f"{taken} already exists; the link is made only where nothing is"),
                          (live, f"{live} already exists, a link to {os.ttyname(live_slave)}, which another "
                                 "program's pseudo-terminal holds")):
            with self.subTest(path=path):
                s = self.server(link_path=f"pty:{path}")
                self.assertEqual(s.wait(), 1)
                self.assertEqual(s.stderr, f"hedra-server: cannot open link device pty:{path}: {why}\n")
        with open(taken) as f:
            self.assertEqual(f.read(), "mine\n")
        # What a killed server left: the user's link to a terminal now gone.
        left = os.path.join(self.dir, "left")
        os.symlink("/dev/pts/99999", left)
        s, slave = self.pty_server(left)
        self.assertEqual(os.readlink(left), slave)
        s.signal(signal.SIGTERM)
        self.assertEqual(s.wait(), 0)
        self.assertFalse(os.path.lexists(left))

    def test_link_removed_at_a_break(self):
        path = os.path.join(self.dir, "hedra-handheld")
        s, _ = self.pty_server(path)
        s.wait_started()
        s.type(b"\x03")  # Ctrl-C on the console
        self.assertEqual(s.wait(), 1)
        self.assertFalse(os.path.lexists(path))
        # SIGKILL leaves it: the next server takes its place, once the
        # system has let the killed one's terminal go (and so long as no
        # other terminal took its number: that server's console is a pipe).
        # Tests running alongside open terminals too; one that takes the
        # number in between rightly keeps the leftover, and the round is
        # made again.
        for attempt in range(5):
            s, slave = self.pty_server(path)
            s.wait_started()
            s.signal(signal.SIGKILL)
            s.wait()
            self.assertTrue(os.path.lexists(path))
            deadline = time.monotonic() + 5
            while os.path.exists(slave) and time.monotonic() < deadline:
                time.sleep(0.02)
            s = self.server(link_path=f"pty:{path}", console="pipe")
            line = s.process.stderr.readline().decode()
            if "pseudo-terminal holds" in line and os.path.exists(slave):
                s.wait()
                os.unlink(path)
                continue
            self.assertRegex(line, r"pseudo-terminal (/dev/pts/\d+), linked at ")
            self.assertEqual(os.readlink(path), re.search(r"(/dev/pts/\d+)", line).group(1))
            return
        self.skipTest("other tests kept taking the killed server's terminal number")


if __name__ == "__main__":
    unittest.main()
