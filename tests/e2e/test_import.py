"""Start-up import: the files named on the command line, as the handheld sees
them over the link."""

import os
import tempfile
import unittest

from harness import BANNER
from hedra_protocol import DISK_END, MEDIA_BYTE, fat_get, follow_chain
from hedra_testing import STARTED, Server

def pattern_bytes(count, seed):
    return bytes((i * 7 + seed) % 256 for i in range(count))


class Import(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def make(self, path, data=b""):
        full = os.path.join(self.dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return data

    def test_named_files_reach_the_handheld(self):
        a = self.make("notes/a.txt", pattern_bytes(100, 1))
        b = self.make("notes/b.txt", bytes(range(256)) * 2 + b"\r\n\x1a")  # untranslated
        self.make("notes/.hidden.txt", b"hidden")
        os.mkdir(os.path.join(self.dir, "notes/sub.txt"))
        os.mkfifo(os.path.join(self.dir, "notes/pipe.txt"))
        prog = self.make("Prog.bas", pattern_bytes(1000, 5))
        long_dir = "d" * 100 + "/" + "e" * 100
        tail = self.make(long_dir + "/long.name.TEXT", b"")
        args = ["notes/*.txt", "Prog.bas", "notes", "notes/pipe.txt", "missing.c",
                long_dir + "/long.name.TEXT", "Prog.bas"]

        s = Server(args, cwd=self.dir)
        self.addCleanup(s.close)
        shown = s.wait_started()  # a FIFO among the arguments must not hold this up
        expected = (BANNER
                    + 'Reading "notes/a.txt" ... done\n'
                    + 'Reading "notes/b.txt" ... done\n'
                    + 'Reading "Prog.bas" ... done\n'
                    + f'Reading "{long_dir}/long.name.TEXT" ... done\n'
                    + 'Reading "Prog.bas" ... done\n'
                    + STARTED)
        self.assertTrue(shown.startswith(expected), shown)

        disk = s.disk()
        fat = disk.fat()
        self.assertEqual(fat[:3], bytes([MEDIA_BYTE, 0, 0]))
        entries = list(disk.root())
        want = [(b"A       ", b"TXT", a), (b"B       ", b"TXT", b), (b"PROG    ", b"BAS", prog),
                (b"LONG    ", b"TEX", tail), (b"PROG    ", b"BAS", prog)]
        self.assertEqual([(e.raw[:8], e.raw[8:11]) for e in entries], [(w[0], w[1]) for w in want])
        next_cluster = 2
        for e, (name, _, data) in zip(entries, want):
            with self.subTest(name=name):
                self.assertEqual(e.attr, 0x21)
                self.assertEqual(e.raw[12:26] + e.raw[31:], bytes(15))
                self.assertEqual(e.size, len(data))
                self.assertEqual(e.first, next_cluster)
                clusters, ended = follow_chain(lambda n: fat_get(fat, n), e.first)
                self.assertTrue(ended)
                self.assertEqual(fat_get(fat, clusters[-1]), DISK_END)
                self.assertEqual(clusters, list(range(e.first, e.first + len(data) // 128 + 1)))
                self.assertEqual(disk.file_bytes(e), (data, True))
                next_cluster += len(clusters)
        self.assertEqual(fat_get(fat, next_cluster), 0, "nothing after the last file")

        s.halt()
        self.assertEqual(s.wait(), 0)
        # Only the argument that names nothing is warned of: not the
        # directory, not the FIFO.
        self.assertEqual(s.stderr, 'hedra-server: warning: nothing matches "missing.c"\n'
                                   'hedra-server: warning: "Prog.bas" and "Prog.bas" are both PROG.BAS on the disk;'
                                   ' the handheld can open only "Prog.bas"\n')
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["Prog.bas", "d" * 100, "notes"]),
                         "imported read-only files are not written back")

    def test_names_the_shell_expanded_are_each_one_file(self):
        self.make("[a].txt", b"bracket")
        self.make("a.txt", b"plain")
        # The shell turns *.txt into "[a].txt a.txt".
        s = Server((), cwd=self.dir, wrapper=("sh", "-c", 'exec "$0" *.txt'))
        self.addCleanup(s.close)
        shown = s.wait_started()
        self.assertTrue(shown.startswith(BANNER + 'Reading "[a].txt" ... done\n' + 'Reading "a.txt" ... done\n'
                                         + STARTED), shown)
        self.assertEqual(len(list(s.disk().root())), 2)
        s.halt()
        self.assertEqual(s.wait(), 0)

    @unittest.skipIf(os.geteuid() == 0, "root reads files without read permission")
    def test_unreadable_file_is_skipped(self):
        self.make("locked.txt", b"secret")
        os.chmod(os.path.join(self.dir, "locked.txt"), 0)
        self.make("open.txt", b"x")
        s = Server(["locked.txt", "open.txt"], cwd=self.dir)
        self.addCleanup(s.close)
        shown = s.wait_started()
        expected = (BANNER + "Can't open \"locked.txt\". Skip this file\n"
                    + 'Reading "open.txt" ... done\n' + STARTED)
        self.assertTrue(shown.startswith(expected), shown)
        s.halt()
        self.assertEqual(s.wait(), 0)

    def test_disk_full_and_directory_full(self):
        self.make("big.bin", bytes(125440))
        self.make("fits.bin", pattern_bytes(125439, 3))
        for i in range(129):
            self.make(f"many/f{i:03d}", b"")
        s = Server(["big.bin", "many/*", "fits.bin"], cwd=self.dir)
        self.addCleanup(s.close)
        shown = s.wait_started()
        lines = shown[len(BANNER):].split("\n")
        self.assertEqual(lines[0], 'Reading "big.bin" ... not enough disk. Skip this file')
        self.assertEqual(lines[1], 'Reading "many/f000" ... done')
        self.assertEqual(lines[128], 'Reading "many/f127" ... done')
        self.assertEqual(lines[129], 'Reading "many/f128" ... Exceeded 128 directory. Skip this file')
        self.assertEqual(lines[130], 'Reading "fits.bin" ... Exceeded 128 directory. Skip this file')
        entries = list(s.disk().root())
        self.assertEqual(len(entries), 128)
        self.assertEqual(entries[127].first, 129)
        s.halt()
        self.assertEqual(s.wait(), 0)


if __name__ == "__main__":
    unittest.main()
