"""A server killed at any moment leaves what the next one can take: a kept
disk whose making was cut short goes without a word, and a file that came
back is never written again over an edit made since."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import KEPT_SIZE, RECOVER, expected, read, recover, writing
from hedra_testing import Server, VolumeBuilder, open_pty



class KilledWhileMakingTheDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.ports = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.ports)

    def server_on_port(self):
        """A server whose link is ports/port, a symbolic link to a new
        pseudo-terminal, so that its kept disk is always .hedra-port.disk."""
        master, slave_path = open_pty()
        port = os.path.join(self.ports, "port")
        if os.path.lexists(port):
            os.unlink(port)
        os.symlink(slave_path, port)
        s = Server((), cwd=self.dir, link_path=port)
        self.addCleanup(s.close)
        s.link = master
        return s

    def test_what_a_start_cut_short_left_is_removed(self):
        kept = os.path.join(self.dir, ".hedra-port.disk")
        # Killed once the file has its size (its space reserved), a little
        # later each round: the rounds sweep the moment the disk goes in.
        for round_ in range(30):
            killed = self.server_on_port()
            deadline = time.monotonic() + 10
            while not os.path.exists(kept) or os.stat(kept).st_size != KEPT_SIZE:
                self.assertLess(time.monotonic(), deadline, "the kept disk never had its size")
            until = time.perf_counter() + round_ * 10e-6
            while time.perf_counter() < until:
                pass
            killed.signal(signal.SIGKILL)
            killed.wait()
            left = read(kept)

            after = self.server_on_port()
            after.wait_started()
            after.halt()
            self.assertEqual(after.wait(), 0)
            self.assertEqual(after.stderr, "", f"round {round_}: nothing set aside")
            self.assertEqual(os.listdir(self.dir), [])

            with open(kept, "wb") as f:
                f.write(left)
            os.chmod(kept, 0o600)
            status, shown, err = recover(self.dir)
            self.assertEqual((status, err), (0, ""), f"round {round_}: {shown}")
            self.assertEqual(os.listdir(self.dir), [], "removed: it holds nothing")


# LeakSanitizer cannot run under ptrace; the sanitizer build would end with status 1.
UNDER_STRACE = {"ASAN_OPTIONS": "detect_leaks=0"}
FILES = {"A.TXT": ([2, 3], 200), "B.TXT": ([4], 100), "C.TXT": ([5, 6, 7], 300)}


@unittest.skipUnless(shutil.which("strace"), "needs strace")
class KilledDuringWriteBack(unittest.TestCase):
    """The server is killed at a traced point of its write-back: just before
    or just after a file's rename (the flush of the temporary file, the flush
    of the directory). The user then edits the file; hedra-recover writes
    only the files that did not come back."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def halted_under_strace(self, *strace_args):
        """A session that saves FILES, halted under strace with `strace_args`."""
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))
        with open(self.path("A.TXT"), "wb") as f:
            f.write(b"the user's older file")
        s = Server((), cwd=self.dir, wrapper=["strace", "-qq", *strace_args], env=UNDER_STRACE)
        self.addCleanup(s.close)
        s.wait_started()
        handheld = VolumeBuilder()
        for k, (name, (clusters, size)) in enumerate(FILES.items()):
            handheld.chain(clusters)
            handheld.entry(k, *name.split("."), size, clusters[0])
        handheld.save(s)
        s.halt()
        return s.wait()

    def flushes_around_renames(self):
        """For each file in turn, the numbers (counted from the start) of the
        fsync calls just before and just after its rename."""
        log = self.dir + ".strace"
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        self.assertEqual(self.halted_under_strace("-o", log, "-e", "trace=fsync,rename,renameat,renameat2"), 0)
        around, flushes = {}, 0
        for line in read(log).decode("latin-1").splitlines():
            if line.startswith("fsync("):
                flushes += 1
            elif line.startswith("rename") and line.endswith("= 0"):
                around[line.split('"')[-2]] = (flushes, flushes + 1)
        self.assertEqual(sorted(around), sorted(FILES), around)
        return around

    def test_a_file_that_came_back_is_never_written_again_over_an_edit(self):
        around = self.flushes_around_renames()

        def edit_in_place(name):
            with open(self.path(name), "r+b") as f:
                f.write(b"EDITED")

        def save_as_new(name):  # as many editors save: a new file renamed over the old
            with open(self.path(name + ".new"), "wb") as f:
                f.write(b"the user's edit")
            os.replace(self.path(name + ".new"), self.path(name))

        rounds = [  # (killed at, edited, the files the recovery writes)
            (around["A.TXT"][1], ("A.TXT", edit_in_place), ["B.TXT", "C.TXT"]),
            (around["B.TXT"][1], ("B.TXT", save_as_new), ["C.TXT"]),
            (around["C.TXT"][1], ("C.TXT", edit_in_place), []),
            (around["A.TXT"][0], None, ["A.TXT", "B.TXT", "C.TXT"]),  # before its rename: not back
        ]
        for killed_at, edit, written in rounds:
            with self.subTest(killed_at=killed_at):
                status = self.halted_under_strace("-o", os.devnull, "-e", "trace=fsync",
                                                  "-e", f"inject=fsync:signal=KILL:when={killed_at}")
                self.assertEqual(status, -signal.SIGKILL)
                contents = {}
                if edit:
                    name, change = edit
                    change(name)
                    contents[name] = read(self.path(name))
                status, shown, err = recover(self.dir)
                self.assertEqual((status, err), (0, ""), shown)
                self.assertEqual([line for line in shown.splitlines() if line.startswith("Writing")],
                                 [writing(name).rstrip("\n") for name in written], shown)
                self.assertIn("Every file came back", shown)
                for name, (clusters, size) in FILES.items():
                    self.assertEqual(read(self.path(name)), contents.get(name, expected(clusters, size)), name)
                self.assertEqual(sorted(os.listdir(self.dir)), sorted(FILES), "the kept disk is removed")

    def test_a_recovery_killed_after_a_rename_is_taken_up_where_it_ended(self):
        around = self.flushes_around_renames()
        self.assertEqual(self.halted_under_strace("-o", os.devnull, "-e", "trace=fsync", "-e",
                                                  f"inject=fsync:signal=KILL:when={around['A.TXT'][0]}"),
                         -signal.SIGKILL, "killed before anything came back")
        # The recovery writes A, B and C in turn, one flush before and one
        # after each rename: killed just after B's.
        r = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "trace=fsync", "-e",
                            "inject=fsync:signal=KILL:when=4", RECOVER], cwd=self.dir, capture_output=True,
                           env={**os.environ, **UNDER_STRACE}, timeout=30)
        self.assertEqual(r.returncode, -signal.SIGKILL, r)
        with open(self.path("B.TXT.new"), "wb") as f:
            f.write(b"the user's edit")
        os.replace(self.path("B.TXT.new"), self.path("B.TXT"))
        status, shown, err = recover(self.dir)
        self.assertEqual((status, err), (0, ""), shown)
        self.assertEqual([line for line in shown.splitlines() if line.startswith("Writing")],
                         [writing("C.TXT").rstrip("\n")], shown)
        self.assertEqual(read(self.path("B.TXT")), b"the user's edit")
        self.assertEqual(read(self.path("A.TXT")), expected(*FILES["A.TXT"]))


if __name__ == "__main__":
    unittest.main()
