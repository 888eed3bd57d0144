"""Write-back at halt with the real server: the test plays a handheld that
saves files on the virtual disk (directory entries, FAT and data sectors over
the link) and then halts; the files must appear in the server's current
directory."""

import calendar
import os
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from harness import RECOVER, SERVER, SERVER_AS_NOBODY, expected, kept_disk_name, sanitized, writing
from hedra_protocol import fat_date, fat_time
from hedra_testing import HALTED, Server, VolumeBuilder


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
        h = VolumeBuilder()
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

    def test_files_the_handheld_saved_with_no_attribute_come_back(self):
        """FAT code that gives a new file no archive bit (attribute 0x00, as a
        widely used Python FAT library does): six files of 122 KB, all back,
        from the halt and from hedra-recover alike; the import's read-only
        file (0x21) does not come back."""
        h = VolumeBuilder()
        sizes = [40000, 30000, 25000, 15000, 8000, 6000]
        first, files = 2, {}
        for k, size in enumerate(sizes):
            clusters = list(range(first, first + -(-size // 128)))
            h.chain(clusters)
            h.entry(k, f"PLAIN{k}", "DAT", size, clusters[0], attr=0x00)
            files[f"PLAIN{k}.DAT"] = expected(clusters, size)
            first = clusters[-1] + 1
        h.entry(6, "IMPORT", "TXT", 100, 2, attr=0x21)
        s = self.server()
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.console_text()[s.console_text().index(HALTED):],
                         HALTED + "".join(writing(name) for name in files) + "done.\n")
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted(files))
        for name, data in files.items():
            self.assertEqual(self.content(name), data, name)

        # The kept disk of a session that did not finish counts them too.
        for name in files:
            os.unlink(self.path(name))
        s = self.server()
        h.save(s)
        s.signal(signal.SIGKILL)
        s.wait()
        result = subprocess.run([RECOVER], cwd=self.cwd, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("\n" + "".join(writing(name) for name in files) + "done.\nEvery file came back",
                      result.stdout.decode())
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted(files))

    def test_files_take_the_date_of_their_entry_from_the_halt_and_from_recovery(self):
        """The entry's date and time, local time in the server's time zone
        (daylight saving time in July, not in January), is the file's
        modification time; an entry without a valid date gives the time of
        the write-back. hedra-recover gives the same times."""
        zone = {"TZ": "EST5EDT,M3.2.0,M11.1.0"}
        h = VolumeBuilder()
        h.chain([2])
        dated = {"SUMMER.TXT": (fat_time(12, 34, 57), fat_date(2024, 7, 1), calendar.timegm((2024, 7, 1, 16, 34, 56))),
                 "WINTER.TXT": (fat_time(8, 0, 0), fat_date(2023, 1, 15), calendar.timegm((2023, 1, 15, 13, 0, 0)))}
        undated = {"NONE.TXT": (fat_time(8, 0, 0), 0), "MONTH13.TXT": (0, fat_date(2024, 13, 1)),
                   "FEB30.TXT": (0, fat_date(2024, 2, 30)), "HOUR24.TXT": (fat_time(24, 0, 0), fat_date(2024, 1, 1)),
                   "SEC60.TXT": (fat_time(23, 59, 60), fat_date(2024, 1, 1))}
        for k, (name, (time_field, date_field, *_)) in enumerate({**dated, **undated}.items()):
            h.entry(k, *name.split("."), 100, 2, time=time_field, date=date_field)

        def check(when):
            for name, (*_, expected_time) in dated.items():
                self.assertEqual(os.stat(self.path(name)).st_mtime, expected_time, f"{name} {when}")
            for name in undated:
                self.assertGreaterEqual(os.stat(self.path(name)).st_mtime, started - 1, f"{name} {when}")

        started = time.time()
        s = Server((), cwd=self.cwd, env=zone)
        self.addCleanup(s.close)
        s.wait_started()
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        check("at halt")

        for name in os.listdir(self.cwd):
            os.unlink(self.path(name))
        started = time.time()
        s = Server((), cwd=self.cwd, env=zone)
        self.addCleanup(s.close)
        s.wait_started()
        h.save(s)
        s.signal(signal.SIGKILL)
        s.wait()
        result = subprocess.run([RECOVER], cwd=self.cwd, env=dict(os.environ, **zone), capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        check("from hedra-recover")

    def test_every_way_to_halt_writes_back(self):
        for how in ("ctrl-d", "sigterm", "sighup"):
            with self.subTest(how=how):
                for name in os.listdir(self.cwd):
                    os.unlink(self.path(name))
                h = VolumeBuilder()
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

    def test_damaged_chain_leaves_the_older_file_as_it_was(self):
        report = bytes(range(256)) * 5 + bytes(20)  # 1300 bytes
        self.put("REPORT.TXT", report, 0o640)
        h = VolumeBuilder()
        h.entry(0, "REPORT", "TXT", 1300, 9)  # cluster 9 was never written
        h.entry(1, "REPORT", "TXT", 1300, 9)
        h.chain([2])
        s = self.server()
        h.save(s)
        s.read_sector(9 + 42)  # read, but holds nothing of any file
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertIn(
            HALTED + writing("REPORT.TXT", 'damaged chain, 0 of 1300 bytes, written to "REPORT.1.TXT"\n')
            + writing("REPORT.TXT", 'damaged chain, 0 of 1300 bytes, written to "REPORT.2.TXT"\n') + "done.\n",
            s.console_text())
        self.assertTrue(s.console_text().endswith("done.\n"), "what could be had is back: nothing to keep")
        self.assertEqual(sorted(os.listdir(self.cwd)), ["REPORT.1.TXT", "REPORT.2.TXT", "REPORT.TXT"])
        self.assertEqual(self.content("REPORT.TXT"), report)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("REPORT.TXT")).st_mode), 0o640)
        self.assertEqual(self.content("REPORT.1.TXT"), b"")

    def test_a_name_beginning_with_a_dot_is_refused_and_recovery_refuses_it_too(self):
        """The handheld's entries may hold any bytes, though FAT gives no file
        a name beginning with '.': such a name would replace the
        directory's own hidden files (a shell's .profile, when the server
        runs in a home directory)."""
        self.put(".profile", b"the user's own start-up file\n")
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, ".profile", "", 100, 2)          # lower case as stored: the bytes are the handheld's
        h.entry(1, "", "TXT", 100, 2)               # no name: ".TXT"
        h.entry(2, ".", "", 100, 2)
        h.entry(3, "A.B", "TXT", 100, 2)            # a dot further on is only a dot
        s = self.server()
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        refused = [".profile.", ".TXT", ".."]
        self.assertIn(HALTED + "".join(f'Can\'t open "{n}". Skip this file\n' for n in refused)
                      + writing("A.B.TXT") + "done.\n", s.console_text())
        self.assertEqual(s.stderr, "".join(f"hedra-server: {n}: its name begins with '.'\n" for n in refused))
        self.assertEqual(self.content(".profile"), b"the user's own start-up file\n")
        kept = kept_disk_name(s.link_path)
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted([".profile", kept, "A.B.TXT"]))

        result = subprocess.run([RECOVER, kept], cwd=self.cwd, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 2, result.stderr)
        shown = result.stdout.decode("latin-1")
        for name in refused:
            self.assertIn(f'Can\'t open "{name}". Skip this file\n', shown)
        self.assertEqual(result.stderr.decode("latin-1"),
                         "".join(f"hedra-recover: {n}: its name begins with '.'\n" for n in refused))
        self.assertEqual(self.content(".profile"), b"the user's own start-up file\n")
        self.assertEqual(sorted(os.listdir(self.cwd)), sorted([".profile", kept, "A.B.TXT"]))


WARNING_END = ": files saved by the handheld cannot be written back\n"


class StartUpWarning(unittest.TestCase):
    """A write-back that could not work is told before the banner, and the
    server serves all the same."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.cwd = self.dir.name

    def session(self, wrapper):
        """Serves one saved file and halts; returns (standard error, console)."""
        s = Server((), cwd=self.cwd, wrapper=wrapper)
        self.addCleanup(s.close)
        s.wait_started()
        h = VolumeBuilder()
        h.chain([2])
        h.entry(0, "SAVED", "TXT", 100, 2)
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        return s.stderr, s.console_text()

    @unittest.skipUnless(os.geteuid() == 0, "runs the server as nobody")
    def test_directory_the_user_cannot_write(self):
        os.chmod(self.cwd, 0o755)  # root's: nobody may enter but not write
        stderr, shown = self.session(SERVER_AS_NOBODY)
        kept, warning, reason = stderr.splitlines(keepends=True)
        self.assertEqual(warning, "hedra-server: warning: cannot write into the current directory "
                                  "(Permission denied)" + WARNING_END)
        # nobody's state directory would be in root's: there is nowhere to keep it.
        self.assertRegex(kept, r"^hedra-server: cannot keep the disk: the current directory cannot be written "
                               r"\(Permission denied\), and .*Permission denied; serving without it\n$")
        self.assertEqual(reason, "hedra-server: SAVED.TXT: Permission denied\n")
        self.assertTrue(shown.endswith(HALTED + 'Can\'t open "SAVED.TXT". Skip this file\ndone.\n'), shown)
        self.assertEqual(os.listdir(self.cwd), [])

    @unittest.skipIf(sanitized(SERVER), "the sanitizers' own checks need descriptors")
    def test_no_file_descriptor_left(self):
        # The descriptors a server takes up to its reserve for write-back:
        # standard input, output and error, the link, the kept disk, and the
        # reserve (the console's own descriptor and the halt pipe come later).
        held = 6

        def limited(n):
            return ("sh", "-c", f'ulimit -n {n} && exec "$0" "$@"')

        stderr, shown = self.session(limited(held - 1))
        self.assertEqual(stderr, "hedra-server: warning: no file descriptor left for write-back "
                                 "(Too many open files)" + WARNING_END + "hedra-server: SAVED.TXT: Too many open files\n")
        self.assertIn(HALTED + 'Can\'t open "SAVED.TXT". Skip this file\ndone.\nThe disk is kept in ', shown)

        stderr, shown = self.session(limited(held))  # just enough: the reserve does its work
        self.assertEqual(stderr, "")
        self.assertTrue(shown.endswith(HALTED + writing("SAVED.TXT") + "done.\n"), shown)
        self.assertEqual(self.content_of("SAVED.TXT"), expected([2], 100))

    def content_of(self, name):
        with open(os.path.join(self.cwd, name), "rb") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
