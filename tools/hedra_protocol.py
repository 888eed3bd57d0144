"""The Hedra link protocol, the disk's layout with its FAT12 and directory
entries, the served disk read sector by sector, and the handheld's end of a
link (a serial device, a pseudo-terminal, an inherited descriptor, or a TCP
connection as an emulator makes one).

tools/hedra-client is built on this module, and its installed copy carries
this text in place of its import: what only drives a server from the PC's
side for the tests, the demo and the bench (the server runner on
pseudo-terminals, the volume builder, the console's texts) is in
tests/hedra_testing.py, built on this one. Standard library only.
"""

import contextlib
import fcntl
import fnmatch
import os
import re
import select
import socket
import stat
import struct
import termios

# --- the disk --------------------------------------------------------------
#
#   sectors 0..11    the FAT: 12-bit entries, media byte 0xF0 in entry 0
#   sectors 12..43   the root directory: 128 entries of 32 bytes
#   sectors 44..1023 clusters 2..981, one sector each (cluster n is sector n + 42)
# There is no boot sector.

SECTOR_SIZE = 128
SECTORS = 1024
FAT_SECTORS = 12
ROOT_FIRST, ROOT_SECTORS = 12, 32
ROOT_ENTRIES = 128
ENTRY_SIZE = 32
SYSTEM_SECTORS = 44
FIRST_CLUSTER, LAST_CLUSTER = 2, 981
DATA_CLUSTERS = LAST_CLUSTER - FIRST_CLUSTER + 1
MEDIA_BYTE = 0xF0
DISK_END = 0xFF0                      # the end of chain this disk's import writes
ATTR_READ_ONLY, ATTR_VOLUME, ATTR_DIR, ATTR_ARCHIVE = 0x01, 0x08, 0x10, 0x20
ATTR_IMPORTED = ATTR_ARCHIVE | ATTR_READ_ONLY
ATTR_NONE = 0x00                      # what some FAT code gives a new file instead of ATTR_ARCHIVE
ATTR_LONG_NAME = 0x0F


def cluster_sector(cluster):
    return cluster + 42


# --- requests and replies --------------------------------------------------
#
#   'R' lo hi                  -> 128 sector bytes and one more byte
#   'W' lo hi data[128] x mark -> 0x00 once stored, when mark is 0xFF
#   'D'                        -> halt, no reply

READ_REPLY_SIZE = SECTOR_SIZE + 1
WRITE_MARK = 0xFF
WRITE_ACK = b"\x00"
HALT_REQUEST = b"D"


def read_request(sector):
    return b"R" + struct.pack("<H", sector)


def write_request(sector, data, byte131=0, mark=WRITE_MARK):
    assert len(data) == SECTOR_SIZE
    return b"W" + struct.pack("<H", sector) + bytes(data) + bytes([byte131, mark])


# --- FAT12 -----------------------------------------------------------------

def fat_get(fat, n):
    i = 3 * n // 2
    pair = fat[i] | fat[i + 1] << 8
    return pair >> 4 if n & 1 else pair & 0xFFF


def fat_set(fat, n, value):
    i = 3 * n // 2
    if n & 1:
        fat[i] = (fat[i] & 0x0F) | (value & 0x0F) << 4
        fat[i + 1] = value >> 4 & 0xFF
    else:
        fat[i] = value & 0xFF
        fat[i + 1] = (fat[i + 1] & 0xF0) | value >> 8 & 0x0F


def is_end(value):
    """0xFF0 (this disk) and 0xFF8 to 0xFFF (other FAT code) end a chain."""
    return value == DISK_END or value >= 0xFF8


def follow_chain(entry_of, first):
    """Clusters of the chain from `first`, and whether it ended properly;
    entry_of(n) gives FAT entry n. Stops at an end value, a link outside the
    data clusters, or a loop."""
    clusters, seen, cluster = [], set(), first
    while FIRST_CLUSTER <= cluster <= LAST_CLUSTER and cluster not in seen:
        clusters.append(cluster)
        seen.add(cluster)
        value = entry_of(cluster)
        if is_end(value):
            return clusters, True
        cluster = value
    return clusters, False


# --- directory entries -----------------------------------------------------

def fat_date(year, month, day):
    """A date as a directory entry holds it (bytes 24..25)."""
    return (year - 1980) << 9 | month << 5 | day


def fat_time(hour, minute, second):
    """A time of day as a directory entry holds it (bytes 22..23), to two seconds."""
    return hour << 11 | minute << 5 | second // 2


def pack_entry(name, ext, size, first, attr=ATTR_ARCHIVE, time=0, date=0):
    """A 32-byte entry: NAME and EXT padded with blanks (latin-1), the time
    and date of the last write at bytes 22 and 24 (packed as fat_time and
    fat_date make them; 0, no date), the first cluster at byte 26 and the
    size at byte 28."""
    raw = name.ljust(8).encode("latin-1") + ext.ljust(3).encode("latin-1") + bytes([attr])
    return raw + bytes(10) + struct.pack("<HHHI", time, date, first, size)


def lfn_checksum(short11):
    total = 0
    for byte in short11:
        total = (((total & 1) << 7) + (total >> 1) + byte) & 0xFF
    return total


class Entry:
    """One directory entry, with the long name that a FAT driver wrote before it."""

    def __init__(self, raw, long_name=None):
        self.raw = bytes(raw)
        name = bytearray(raw[0:8])
        if name[0] == 0x05:
            name[0] = 0xE5
        self.base = bytes(name).decode("cp437").rstrip(" ")
        self.ext = raw[8:11].decode("cp437").rstrip(" ")
        self.short = f"{self.base}.{self.ext}" if self.ext else self.base
        self.long = long_name
        self.attr = raw[11]
        self.first, self.size = struct.unpack_from("<HI", raw, 26)

    @property
    def is_dir(self):
        return bool(self.attr & ATTR_DIR)

    @property
    def is_dot(self):
        return self.raw[0] == 0x2E

    @property
    def written_back(self):
        """What the server writes to the host at halt (root entries only):
        archive alone, or no attribute at all."""
        return self.attr in (ATTR_ARCHIVE, ATTR_NONE)

    def matches(self, pattern):
        names = [self.short] + ([self.long] if self.long else [])
        return any(fnmatch.fnmatchcase(n.upper(), pattern.upper()) for n in names)


def parse_entries(chunks):
    """Directory entries from an iterable of sector contents; stops at the
    first never-used entry (first byte 0), as every FAT reader does. Deleted
    entries, long-name pieces and volume labels are left out."""
    pieces, checksum = [], None
    for data in chunks:
        for off in range(0, len(data), ENTRY_SIZE):
            raw = bytes(data[off:off + ENTRY_SIZE])
            if raw[0] == 0x00:
                return
            if raw[0] == 0xE5:
                pieces = []
                continue
            if raw[11] == ATTR_LONG_NAME:
                if raw[0] & 0x40:
                    pieces, checksum = [], raw[13]
                if raw[13] == checksum:
                    text = raw[1:11] + raw[14:26] + raw[28:32]
                    pieces.append(text.decode("utf-16-le", "replace"))
                continue
            long_name = None
            if pieces and checksum == lfn_checksum(raw[0:11]):
                long_name = "".join(reversed(pieces)).split("\x00")[0]
            pieces = []
            if raw[11] & ATTR_VOLUME:
                continue
            yield Entry(raw, long_name)


class Disk:
    """The served disk as far as it has been read: read(n) gives sector n's
    128 bytes; each sector is fetched on first use and kept. on_fetch(n), when
    set, is called after each fetch (progress)."""

    def __init__(self, read):
        self.read = read
        self.known = {}
        self.on_fetch = None

    def sector(self, n):
        if n not in self.known:
            self.known[n] = bytes(self.read(n))[:SECTOR_SIZE]
            if self.on_fetch:
                self.on_fetch(n)
        return self.known[n]

    def load(self, sectors):
        for n in sectors:
            self.sector(n)

    def fat(self):
        return b"".join(self.sector(s) for s in range(FAT_SECTORS))

    def fat_entry(self, n):
        """FAT entry n, reading only the one or two FAT sectors it lies in."""
        i = 3 * n // 2
        return fat_get({i: self._byte(i), i + 1: self._byte(i + 1)}, n)

    def _byte(self, offset):
        return self.sector(offset // SECTOR_SIZE)[offset % SECTOR_SIZE]

    def chain(self, first):
        return follow_chain(self.fat_entry, first)

    def root(self):
        return parse_entries(self.sector(ROOT_FIRST + i) for i in range(ROOT_SECTORS))

    def subdir(self, entry):
        clusters, _ = self.chain(entry.first)
        return parse_entries(self.sector(cluster_sector(c)) for c in clusters)

    def entries(self, directory):
        return self.root() if directory is None else self.subdir(directory)

    def free_clusters(self):
        return sum(1 for n in range(FIRST_CLUSTER, LAST_CLUSTER + 1) if self.fat_entry(n) == 0)

    def file_sectors(self, entry):
        """The sectors that hold the file's bytes, and whether its chain is long enough."""
        clusters, _ = self.chain(entry.first)
        needed = -(-entry.size // SECTOR_SIZE)
        return [cluster_sector(c) for c in clusters[:needed]], len(clusters) >= needed

    def file_bytes(self, entry):
        """The file's contents, reading only the clusters that hold them, and
        whether the chain held them all."""
        sectors, whole = self.file_sectors(entry)
        data = b"".join(self.sector(s) for s in sectors)
        return data[:entry.size], whole


# --- the handheld's end of a link ------------------------------------------

class LinkError(Exception):
    pass


def _is_pty_master(fd):
    st = os.fstat(fd)
    return stat.S_ISCHR(st.st_mode) and (os.major(st.st_rdev), os.minor(st.st_rdev)) == (5, 2)


def socket_form(link):
    """("listen", ADDR, PORT) for tcp-listen:[ADDR:]PORT, ("connect", HOST,
    PORT) for tcp:HOST:PORT (an IPv6 address in brackets), None for a device.
    The forms are the server's HEDRA_AUX's, seen from the emulator's side."""
    for prefix, mode in (("tcp-listen:", "listen"), ("tcp:", "connect")):
        if link.startswith(prefix):
            break
    else:
        return None
    rest = link[len(prefix):]
    found = re.fullmatch(r"(?:\[([^\]]+)\]|([^:\[\]]+)):(\d+)", rest)
    if found:
        host, port = found.group(1) or found.group(2), int(found.group(3))
    elif mode == "listen" and rest.isdigit():
        host, port = "127.0.0.1", int(rest)
    else:
        raise LinkError(f"link {link}: give {prefix}{'[ADDR:]' if mode == 'listen' else 'HOST:'}PORT "
                        "(an IPv6 address in brackets, as [::1]:PORT)")
    if port > 65535 or (port == 0 and mode == "connect"):
        raise LinkError(f"link {link}: {port} is no port")
    return mode, host, port


def _socket_link(link, mode, host, port, timeout):
    """The connection of a socket form: connected to a server's tcp-listen:,
    or the first one a server's tcp: makes to this listener within
    `timeout` seconds. TCP_NODELAY, as the server has it."""
    try:
        if mode == "connect":
            sock = socket.create_connection((host, port), timeout=timeout)
        else:
            family = socket.AF_INET6 if ":" in host else socket.AF_INET
            with socket.create_server((host, port), family=family) as server:
                server.settimeout(timeout)
                sock, _ = server.accept()
    except socket.timeout:
        raise LinkError(f"link {link}: no server connected within {timeout:g} s "
                        f"(is hedra-server running with HEDRA_AUX=tcp:HOST:{port}?)") from None
    except OSError as e:
        hint = f" (is hedra-server listening there, HEDRA_AUX=tcp-listen:{port}?)" if mode == "connect" else ""
        raise LinkError(f"link {link}: {e.strerror or e}{hint}") from None
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def inherited_fd(path):
    """N for /dev/fd/N or /proc/self/fd/N, else None."""
    for prefix in ("/dev/fd/", "/proc/self/fd/"):
        if path.startswith(prefix) and path[len(prefix):].isdigit():
            return int(path[len(prefix):])
    return None


class Link:
    """One open link to a server, as the handheld drives it; counts the
    sectors it moves. `guard` is a context manager factory held around each
    request on the wire (the client defers Ctrl-C there)."""

    def __init__(self, device, timeout=10.0, guard=contextlib.nullcontext):
        self.device, self.timeout, self.guard = device, timeout, guard
        self.reads = self.writes = 0
        self.saved_attrs = None
        self.sock = None
        form = socket_form(device)
        if form:
            self.sock = _socket_link(device, *form, timeout)
            self.fd = self.sock.fileno()
            return
        inherited = inherited_fd(device)
        try:
            if inherited is not None:
                # A descriptor handed down by the caller, typically the master
                # of the pseudo-terminal whose slave the server has open.
                # Reopening /dev/fd/N of a master would make a new terminal.
                self.fd = os.dup(inherited)
            else:
                self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                os.set_blocking(self.fd, True)
                self._lock()
        except OSError as e:
            raise LinkError(f"link {device}: {e.strerror}") from None
        if os.isatty(self.fd) and not _is_pty_master(self.fd):
            self._make_raw()
        self._discard_input()

    def _lock(self):
        """Two clients on one link would mix their requests."""
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise LinkError(f"link {self.device}: in use by another program") from None
        except OSError:
            pass                            # a device that cannot be locked is still usable

    def _make_raw(self):
        """Raw 8-bit line, no flow control, modem lines ignored (CLOCAL) so a
        three-wire cable works. The speed stays as stty set it."""
        self.saved_attrs = termios.tcgetattr(self.fd)
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(self.fd)
        iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP |
                   termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON |
                   termios.IXOFF | termios.IXANY | termios.INPCK)
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG |
                   termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB)
        cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
        cc = list(cc)
        cc[termios.VMIN], cc[termios.VTIME] = 1, 0
        termios.tcsetattr(self.fd, termios.TCSANOW,
                          [iflag, oflag, cflag, lflag, ispeed, ospeed, cc])

    def _discard_input(self):
        """Stale bytes (a reply to a client that was killed) must not be
        taken for the first reply of this one."""
        while select.select([self.fd], [], [], 0)[0]:
            try:
                if not os.read(self.fd, 4096):
                    break
            except OSError:
                break

    def close(self):
        if self.sock is not None:
            self.sock.close()
            return
        if self.saved_attrs is not None:
            with contextlib.suppress(termios.error):
                termios.tcdrain(self.fd)
                termios.tcsetattr(self.fd, termios.TCSANOW, self.saved_attrs)
        os.close(self.fd)

    def _send(self, data):
        view = memoryview(data)
        while view:
            try:
                n = os.write(self.fd, view)
            except OSError as e:
                raise LinkError(f"link {self.device}: {e.strerror}") from None
            view = view[n:]

    def _receive(self, n):
        got = bytearray()
        while len(got) < n:
            ready = select.select([self.fd], [], [], self.timeout)[0]
            if not ready:
                raise LinkError(f"link {self.device}: no answer within {self.timeout:g} s "
                                "(is hedra-server running on the other end, at the same speed?)")
            try:
                chunk = os.read(self.fd, n - len(got))
            except OSError as e:
                raise LinkError(f"link {self.device}: {e.strerror} (did the server stop?)") from None
            if not chunk:
                raise LinkError(f"link {self.device}: closed")
            got += chunk
        return bytes(got)

    def read_sector(self, sector):
        with self.guard():
            self._send(read_request(sector))
            reply = self._receive(READ_REPLY_SIZE)
        self.reads += 1
        return reply[:SECTOR_SIZE]   # the 129th byte carries nothing

    def write_sector(self, sector, data):
        with self.guard():
            self._send(write_request(sector, data))
            ack = self._receive(1)
        if ack != WRITE_ACK:
            raise LinkError(f"link {self.device}: the server answered a write of sector "
                            f"{sector} with {ack.hex()}")
        self.writes += 1
        return ack

    def halt(self):
        self._send(HALT_REQUEST)
        with contextlib.suppress(termios.error, OSError):
            termios.tcdrain(self.fd)


# --- the version of a source tree -----------------------------------------

def project_version(root):
    """The version CMakeLists.txt in `root` sets, or None."""
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"project\(\S+\s+VERSION\s+(\S+)", f.read())
    except OSError:
        return None
    return found.group(1) if found else None
