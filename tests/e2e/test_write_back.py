"""Write-back at halt with the real server: the test plays a handheld that
saves files on the virtual disk (directory entries, FAT and data sectors over
the link) and then halts; the files must appear in the server's current
directory."""

import os
import signal
import stat
import struct
import tempfile
import unittest

from harness import HALTED, SECTOR_SIZE, Server, kept_disk_name

FAT_SECTORS = 12
ROOT_SECTOR = 12
END = 0xFF0


def cluster_bytes(c):
    return bytes((c * 7 + j) & 0xFF for j in range(SECTOR_SIZE))


class Handheld:
    """Builds FAT, directory and data sectors the way a FAT driver would."""

    def __init__(self):
        self.fat = bytearray(FAT_SECTORS * SECTOR_SIZE)
        self.fat[0] = 0xF0
        self.root = bytearray(32 * SECTOR_SIZE)
        self.data = {}  # cluster -> 128 bytes

    def fat_set(self, n, value):
        i = 3 * n // 2
        if n % 2 == 0:
            self.fat[i] = value & 0xFF
            self.fat[i + 1] = (self.fat[i + 1] & 0xF0) | (value >> 8)
        else:
            self.fat[i] = (self.fat[i] & 0x0F) | ((value & 0x0F) << 4)
            self.fat[i + 1] = value >> 4

    def chain(self, clusters, end=END):
        for c, following in zip(clusters, clusters[1:]):
            self.fat_set(c, following)
        self.fat_set(clusters[-1], end)
        for c in clusters:
            self.data[c] = cluster_bytes(c)

    def entry(self, k, name, ext, size, first, attr=0x20):
        raw = name.ljust(8).encode("latin-1") + ext.ljust(3).encode("latin-1") + bytes([attr])
        raw += bytes(14) + struct.pack("<H", first) + struct.pack("<I", size)
        self.root[32 * k:32 * k + 32] = raw

    def save(self, server):
        """Writes every sector that holds something, data first as a driver would."""
        for c, block in sorted(self.data.items()):
            assert server.write_sector(c + 42, block) == b"\x00"
        for s in range(FAT_SECTORS):
            assert server.write_sector(s, self.fat[s * SECTOR_SIZE:(s + 1) * SECTOR_SIZE]) == b"\x00"
        for s in range(32):
            sector = self.root[s * SECTOR_SIZE:(s + 1) * SECTOR_SIZE]
            if any(sector):
                assert server.write_sector(ROOT_SECTOR + s, sector) == b"\x00"


def expected(clusters, size):
    return b"".join(cluster_bytes(c) for c in clusters)[:size]


def writing(name, end="done\n"):
    return f'Writing "{name}" ... {end}'


class WriteBack(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.cwd = self.dir.name

    def path(self, name):
        return os.path.join(self.cwd, name)

    def server(self):
        s = Server((), cwd=self.cwd)
        self.addCleanup(s.close)
        s.wait_started()
        return s

    def put(self, name, content, mode=0o644):
        with open(self.path(name), "wb") as f:
            f.write(content)
        os.chmod(self.path(name), mode)

    def content(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def test_saved_files_come_back_and_host_files_are_safe(self):
        self.put("OLD.TXT", b"older content")
        self.put("RO.TXT", b"read-only content", 0o444)
        os.symlink("RO.TXT", self.path("LINK.TXT"))
        h = Handheld()
        h.chain([2, 3, 4])
        h.entry(0, "OLD", "TXT", 300, 2)            # replaces the older file
        h.entry(1, "EMPTY", "", 0, 0)               # an empty file: first cluster 0
        h.chain([9, 7, 8])
        h.entry(3, "order", "bin", 330, 9)          # after a never-used entry; out of order
        h.entry(4, "IMPORT", "TXT", 100, 2, 0x21)   # read-only attribute: not written
        h.entry(5, "\xe5GONE", "TXT", 100, 2)       # deleted
        h.entry(6, "RO", "TXT", 100, 2)             # read-only host file: refused
        h.entry(7, "LINK", "TXT", 100, 2)           # symbolic link: refused
        h.entry(8, "A\\B", "TXT", 100, 2)           # would leave the directory
        h.chain([12, 13], end=12)
        h.entry(9, "LOOP", "DAT", 1000, 12)         # a chain that loops back
        h.chain([20], end=0xFFF)
        h.entry(127, "LAST", "", 50, 20)            # ends in another FAT's end mark
        s = self.server()
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        shown = s.console_text()
        lines = (writing("OLD.TXT") + writing("EMPTY.") + writing("order.bin") + 'Can\'t open "RO.TXT". Skip this file\n'
                 + 'Can\'t open "LINK.TXT". Skip this file\n' + 'Can\'t open "A\\B.TXT". Skip this file\n'
                 + writing("LOOP.DAT", "damaged chain, 256 of 1000 bytes\n") + writing("LAST."))
        kept = kept_disk_name(s.link_path)
        self.assertIn(HALTED + lines + "done.\n" + f'The disk is kept in "{os.path.realpath(self.cwd)}/{kept}"', shown)
        self.assertEqual(sorted(os.listdir(self.cwd)),
                         [kept, "EMPTY", "LAST", "LINK.TXT", "LOOP.DAT", "OLD.TXT", "RO.TXT", "order.bin"])
        self.assertEqual(self.content("OLD.TXT"), expected([2, 3, 4], 300))
        self.assertEqual(self.content("EMPTY"), b"")
        self.assertEqual(self.content("order.bin"), expected([9, 7, 8], 330))
        self.assertEqual(self.content("LOOP.DAT"), expected([12, 13], 256))
        self.assertEqual(self.content("LAST"), expected([20], 50))
        self.assertEqual(self.content("RO.TXT"), b"read-only content")
        self.assertTrue(stat.S_ISLNK(os.lstat(self.path("LINK.TXT")).st_mode))

    def test_every_way_to_halt_writes_back(self):
        for how in ("ctrl-d", "sigterm", "sighup"):
            with self.subTest(how=how):
                for name in os.listdir(self.cwd):
                    os.unlink(self.path(name))
                h = Handheld()
                h.chain([2, 3])
                h.entry(0, "SAVED", "TXT", 200, 2)
                s = self.server()
                h.save(s)
                if how == "ctrl-d":
                    s.type(b"\x04")
                else:
                    s.signal(signal.SIGTERM if how == "sigterm" else signal.SIGHUP)
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.console_text().endswith(HALTED + writing("SAVED.TXT") + "done.\n"))
                self.assertEqual(os.listdir(self.cwd), ["SAVED.TXT"])
                self.assertEqual(self.content("SAVED.TXT"), expected([2, 3], 200))


if __name__ == "__main__":
    unittest.main()
