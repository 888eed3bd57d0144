"""The kept disk: the handheld's files survive a killed server. The server
keeps the whole disk in a file in its current directory while it runs;
hedra-recover writes the files of such a disk back later."""

import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import glob

from harness import (KEPT_SIZE, NOBODY, RECOVER, SAVED, SERVER, SERVER_AS_NOBODY, STATE_DIR, V1_SIZE, Session,
                     copy_for_another_user, expected, kept_disk_name, needs_root, read, recover, sanitized, writing)
from hedra_testing import HALTED, Server, VolumeBuilder, open_pty



class RecoveryAfterAnUnfinishedSession(unittest.TestCase):
    """mtools saves files as a handheld would; the server then dies."""

    def test_killed_or_broken_server_leaves_every_file_recoverable(self):
        for how in ("SIGKILL", "Ctrl-C"):
            with self.subTest(how=how):
                s = Session()
                self.addCleanup(s.close)
                s.server.wait_started()
                for name, data in SAVED.items():
                    s.client("mtools", "mcopy", s.write(s.work, name.lower(), data), "::" + name)
                kept = kept_disk_name(s.server.link_path)
                info = os.stat(os.path.join(s.out, kept))
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
                self.assertEqual(info.st_size, KEPT_SIZE)
                if how == "SIGKILL":
                    s.server.signal(signal.SIGKILL)
                    self.assertEqual(s.server.wait(), -signal.SIGKILL)
                else:
                    s.server.type(b"\x03")
                    self.assertEqual(s.server.wait(), 1)
                    notice = s.server.stderr
                    self.assertRegex(notice, rf"^hedra-server: break: nothing was written back; the disk is kept in "
                                             rf"{re.escape(os.path.realpath(s.out))}/{re.escape(kept)}; recover with: "
                                             rf"cd \S+ && hedra-recover {re.escape(kept)}\n$")
                self.assertEqual(os.listdir(s.out), [kept])

                status, listing, _ = recover(s.out, "--list")
                self.assertEqual(status, 0)
                self.assertIn(f"{kept}: 4 files to write back\n", listing)
                for name, data in SAVED.items():
                    self.assertRegex(listing, rf"\nyes +{len(data)}  {re.escape(name)}\n")
                self.assertRegex(listing, r"\nno +1000  TEXT\.TXT  \(imported, read-only\)\n")
                self.assertEqual(os.listdir(s.out), [kept], "--list writes nothing")

                status, shown, err = recover(s.out)
                self.assertEqual(status, 0, shown + err)
                self.assertTrue(shown.startswith(f"Recovering the files of {kept}\n"), shown)
                self.assertNotIn("halted", shown, "hedra-recover's own line, not the server's")
                self.assertEqual(sorted(os.listdir(s.out)), sorted(SAVED), "every file, and the disk removed")
                for name, data in SAVED.items():
                    self.assertEqual(read(os.path.join(s.out, name)), data, name)
                    self.assertIn(writing(name), shown)


class KeptDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def server(self, **kw):
        s = Server((), cwd=self.dir, **kw)
        self.addCleanup(s.close)
        return s

    @staticmethod
    def save(server, name, clusters, size, k=0):
        h = VolumeBuilder()
        h.chain(clusters)
        h.entry(k, name.split(".")[0], name.split(".")[1], size, clusters[0])
        h.save(server)
        return expected(clusters, size)

    def killed_with_a_file(self, name="SAVED.TXT"):
        """A kept disk left by a killed server; returns its name and the file's content."""
        s = self.server()
        s.wait_started()
        content = self.save(s, name, [2, 3], 200)
        s.signal(signal.SIGKILL)
        s.wait()
        return kept_disk_name(s.link_path), content

    def test_skipped_file_keeps_the_disk_until_recovery_writes_it(self):
        with open(self.path("RO.TXT"), "wb") as f:
            f.write(b"in the way")
        os.chmod(self.path("RO.TXT"), 0o444)
        s = self.server()
        s.wait_started()
        h = VolumeBuilder()
        h.chain([2, 3])
        h.entry(0, "RO", "TXT", 250, 2)
        h.chain([5])
        h.entry(1, "FINE", "TXT", 100, 5)
        h.save(s)
        s.halt()
        self.assertEqual(s.wait(), 0)
        kept = kept_disk_name(s.link_path)
        where = os.path.realpath(self.dir)
        self.assertTrue(s.console_text().endswith(
            HALTED + 'Can\'t open "RO.TXT". Skip this file\n' + writing("FINE.TXT") + "done.\n"
            + f'The disk is kept in "{where}/{kept}"; to write its files back once the way is clear:\n'
            + f"    cd {where} && hedra-recover {kept}\n"), s.console_text())
        self.assertEqual(read(self.path("FINE.TXT")), expected([5], 100))
        with open(self.path("FINE.TXT"), "wb") as f:
            f.write(b"edited since")

        status, shown, _ = recover(self.dir, kept)
        self.assertEqual(status, 2, "the way is not clear yet")
        self.assertIn('Can\'t open "RO.TXT". Skip this file\n', shown)
        self.assertIn(f"{kept} stays", shown)
        self.assertTrue(os.path.exists(self.path(kept)))

        os.chmod(self.path("RO.TXT"), 0o644)
        status, shown, _ = recover(self.dir, kept)
        self.assertEqual(status, 0, shown)
        self.assertEqual(read(self.path("RO.TXT")), expected([2, 3], 250))
        self.assertEqual(sorted(os.listdir(self.dir)), ["FINE.TXT", "RO.TXT"])
        self.assertNotIn("FINE.TXT", shown, "it came back at halt")
        self.assertEqual(read(self.path("FINE.TXT")), b"edited since")

    def test_repeated_recovery_writes_each_file_once_of_either_version(self):
        for version in (2, 1):
            with self.subTest(version=version):
                for name in os.listdir(self.dir):
                    os.chmod(self.path(name), 0o644)
                    os.unlink(self.path(name))
                with open(self.path("BLOCKED.TXT"), "wb") as f:
                    f.write(b"in the way")
                os.chmod(self.path("BLOCKED.TXT"), 0o444)
                s = self.server()
                s.wait_started()
                h = VolumeBuilder()
                h.chain([2, 3])
                h.entry(0, "BLOCKED", "TXT", 250, 2)
                h.chain([5])
                h.entry(1, "GOOD", "TXT", 100, 5)
                h.entry(2, "REPORT", "TXT", 300, 9)  # cluster 9 never written: a damaged chain
                h.save(s)
                s.signal(signal.SIGKILL)
                s.wait()
                kept = kept_disk_name(s.link_path)
                if version == 1:  # the file as the first version's server wrote it
                    with open(self.path(kept), "r+b") as f:
                        f.truncate(V1_SIZE)
                        f.seek(16)
                        f.write(b"\1")

                status, shown, _ = recover(self.dir, kept)
                self.assertEqual(status, 2, shown)
                self.assertIn(writing("GOOD.TXT"), shown)
                self.assertIn(writing("REPORT.TXT", "damaged chain, 0 of 300 bytes\n"), shown)
                self.assertEqual(os.path.getsize(self.path(kept)), KEPT_SIZE)
                with open(self.path("GOOD.TXT"), "wb") as f:
                    f.write(b"the user's edit")
                for _ in range(3):
                    status, shown, _ = recover(self.dir, kept)
                    self.assertEqual(status, 2, shown)
                    self.assertEqual(shown.count("Writing"), 0, shown)
                    self.assertIn("Can't open \"BLOCKED.TXT\". Skip this file\n", shown)
                status, listing, _ = recover(self.dir, "--list", kept)
                self.assertIn(f"{kept}: 1 file to write back\n", listing)
                self.assertRegex(listing, r"\ndone +100  GOOD\.TXT  \(came back\)\n")
                self.assertRegex(listing, r"\ndone +300  REPORT\.TXT  \(damaged chain, written once\)\n")

                os.chmod(self.path("BLOCKED.TXT"), 0o644)
                status, shown, _ = recover(self.dir, kept)
                self.assertEqual(status, 0, shown)
                self.assertEqual(shown.count("Writing"), 1, shown)
                self.assertIn(f"Every file came back; {kept} is removed.\n", shown)
                self.assertEqual(sorted(os.listdir(self.dir)), ["BLOCKED.TXT", "GOOD.TXT", "REPORT.TXT"])
                self.assertEqual(read(self.path("GOOD.TXT")), b"the user's edit")
                self.assertEqual(read(self.path("BLOCKED.TXT")), expected([2, 3], 250))

    def test_damaged_chain_written_once_ends_the_disk(self):
        s = self.server()
        s.wait_started()
        h = VolumeBuilder()
        h.chain([5])
        h.entry(0, "GOOD", "TXT", 100, 5)
        h.entry(1, "REPORT", "TXT", 300, 9)
        h.save(s)
        s.signal(signal.SIGKILL)
        s.wait()
        kept = kept_disk_name(s.link_path)
        status, shown, _ = recover(self.dir, kept)
        self.assertEqual(status, 2, "a damaged chain is told by the status")
        self.assertIn(f"Every file is back, a damaged one as far as its chain went; {kept} is removed.\n", shown)
        self.assertEqual(sorted(os.listdir(self.dir)), ["GOOD.TXT", "REPORT.TXT"])

    @needs_root
    def test_disk_that_cannot_record_is_refused_and_nothing_written(self):
        # As its owner (nobody) with the file read-only: root could write it all the same.
        kept, _ = self.killed_with_a_file()
        recover_copy, = copy_for_another_user(self, RECOVER)
        os.chown(self.dir, 65534, 65534)
        os.chown(self.path(kept), 65534, 65534)
        os.chmod(self.path(kept), 0o400)
        r = subprocess.run([*NOBODY, recover_copy, kept],
                           cwd=self.dir, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1, r)
        self.assertEqual(r.stderr.decode(), f"hedra-recover: {kept}: cannot record which files come back "
                                            "(Permission denied); nothing written\n")
        self.assertEqual(os.listdir(self.dir), [kept])

    def test_leftover_with_nothing_to_write_back_is_removed_unannounced(self):
        ports = self.ports()
        first = self.server_on(ports)
        first.signal(signal.SIGKILL)  # before the handheld wrote anything
        first.wait()
        nothing_written = read(self.path(".hedra-port.disk"))
        first = self.server_on(ports)
        self.save(first, "BACK.TXT", [2], 10)
        first.signal(signal.SIGKILL)
        first.wait()
        came_back = bytearray(read(self.path(".hedra-port.disk")))
        came_back[V1_SIZE] = 1  # its one file recorded as back
        header = nothing_written[:128]
        leftovers = {
            "a session with no file": nothing_written,
            "every file back": bytes(came_back),
            "cut short after the header": header + bytes(5000),
            "zero-filled": bytes(KEPT_SIZE),
            "empty": b"",
        }
        for case, content in leftovers.items():
            with self.subTest(case=case):
                with open(self.path(".hedra-port.disk"), "wb") as f:
                    f.write(content)
                os.chmod(self.path(".hedra-port.disk"), 0o600)
                s = self.server_on(ports)
                s.halt()
                self.assertEqual(s.wait(), 0)
                self.assertEqual(s.stderr, "", "nothing announced")
                self.assertEqual(os.listdir(self.dir), [], "nothing set aside, and the new disk removed at halt")
        for case, content in (("a session with no file", nothing_written), ("cut short after the header", header)):
            with self.subTest(recovered=case):
                with open(self.path(".hedra-idle.disk"), "wb") as f:
                    f.write(content)
                status, shown, err = recover(self.dir)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(shown, "Nothing is left to write back; .hedra-idle.disk is removed.\n")
                self.assertEqual(os.listdir(self.dir), [])
        with open(self.path(".hedra-idle.disk"), "wb") as f:
            f.write(bytes(KEPT_SIZE))
        status, _, err = recover(self.dir, ".hedra-idle.disk")
        self.assertEqual((status, err), (1, "hedra-recover: .hedra-idle.disk: not a kept disk; nothing written\n"),
                         "a file of zeros named by the user may be anything: it stays")
        os.unlink(self.path(".hedra-idle.disk"))

    def test_disk_cut_short_under_the_server_is_told_once_and_service_goes_on(self):
        for size in (1000, 0):
            with self.subTest(size=size):
                s = self.server()
                s.wait_started()
                kept = kept_disk_name(s.link_path)
                h = VolumeBuilder()
                h.chain([2])
                h.entry(0, "FIRST", "TXT", 50, 2)
                h.save(s)
                os.truncate(self.path(kept), size)
                h.chain([3, 4])
                h.entry(1, "SAVED", "TXT", 200, 3)
                h.save(s)  # every sector again, and the new ones
                self.assertEqual(s.read_sector(3 + 42)[:128], expected([3, 4], 200)[:128], "the disk in memory is whole")
                s.halt()
                self.assertEqual(s.wait(), 0, s.stderr)
                self.assertEqual(s.stderr, f"\rhedra-server: cannot keep the disk in {kept}: the file was cut short; "
                                           "serving without it\n")
                self.assertEqual(read(self.path("FIRST.TXT")), expected([2], 50))
                self.assertEqual(read(self.path("SAVED.TXT")), expected([3, 4], 200))
                self.assertTrue(s.console_text().endswith(writing("SAVED.TXT") + "done.\n"), s.console_text())
                self.assertNotIn(kept, os.listdir(self.dir), "every file came back: the cut file goes too")
                for name in os.listdir(self.dir):
                    os.unlink(self.path(name))

    def test_own_kept_disk_is_never_imported(self):
        ports = self.ports()
        with open(self.path(".profile"), "wb") as f:
            f.write(b"lent")
        os.symlink(".hedra-port.disk", self.path("alias.bin"))
        s = self.server_on(ports, (".*", "alias.bin", "*.disk"))
        s.halt()
        self.assertEqual(s.wait(), 0)
        console = s.console_text()
        self.assertIn('Reading ".profile" ... done\n', console)
        self.assertNotIn(".hedra-port.disk", console)
        self.assertNotIn('"alias.bin"', console, "a name that leads to it, whatever it is, is not found either")

    def server_on(self, directory, args=()):
        """A started server whose link is `directory`/port, so that its kept disk is .hedra-port.disk."""
        return server_on_port(self, directory, self.dir, args)

    def ports(self):
        ports = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, ports)
        return ports

    def test_leftover_is_set_aside_under_a_new_name(self):
        ports = self.ports()
        server_on = self.server_on

        first = server_on(ports)
        self.save(first, "LOST.TXT", [2], 100)
        first.signal(signal.SIGKILL)
        first.wait()
        left = read(self.path(".hedra-port.disk"))
        with open(self.path(".hedra-port.1.disk"), "wb") as f:
            f.write(b"an older leftover")

        second = server_on(ports)
        line = second.error_line()
        self.assertEqual(line, "hedra-server: a session that did not finish left 1 file not written back, kept as "
                               ".hedra-port.2.disk; recover them with: hedra-recover .hedra-port.2.disk\n")
        self.assertEqual(read(self.path(".hedra-port.1.disk")), b"an older leftover")
        self.assertEqual(read(self.path(".hedra-port.2.disk")), left)
        self.assertNotEqual(read(self.path(".hedra-port.disk")), left, "the new session's own disk")

        # A server elsewhere whose link has the same name finds the disk held
        # and takes the next free name; a SIGKILL loses none of its files.
        others = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, others)
        third = server_on(others)
        own = self.save(third, "THIRD.TXT", [2], 50)
        self.assertIn(".hedra-port.3.disk", os.listdir(self.dir))
        third.signal(signal.SIGKILL)
        third.wait()
        self.assertEqual(third.stderr, "", "nothing to say: the disk is kept")
        second.halt()
        self.assertEqual(second.wait(), 0)
        self.assertEqual(sorted(os.listdir(self.dir)), [".hedra-port.1.disk", ".hedra-port.2.disk", ".hedra-port.3.disk"])
        status, shown, _ = recover(self.dir, ".hedra-port.3.disk")
        self.assertEqual(status, 0, shown)
        self.assertEqual(read(self.path("THIRD.TXT")), own)

        status, shown, _ = recover(self.dir, ".hedra-port.2.disk")
        self.assertEqual(status, 0, shown)
        self.assertEqual(read(self.path("LOST.TXT")), expected([2], 100))

    def test_two_servers_in_one_directory_keep_two_disks(self):
        servers = [self.server(), self.server()]
        contents = {}
        for s, name in zip(servers, ("A.TXT", "B.TXT")):
            s.wait_started()
            contents[name] = self.save(s, name, [2, 3, 4], 300 + len(contents))
        disks = sorted(kept_disk_name(s.link_path) for s in servers)
        self.assertEqual(len(set(disks)), 2)
        self.assertEqual(sorted(os.listdir(self.dir)), disks)
        status, _, err = recover(self.dir)
        self.assertEqual(status, 1, "a running server holds each disk")
        self.assertIn("no kept disk", err)
        for s in servers:
            s.signal(signal.SIGKILL)
            s.wait()

        # A write-back temporary file of a process killed while writing it,
        # and one that a running process holds.
        with open(self.path(".hedra-dead01.tmp~"), "wb") as f:
            f.write(b"half a file")
        held = subprocess.Popen(["flock", self.path(".hedra-live01.tmp~"), "sleep", "30"])
        self.addCleanup(held.wait)
        self.addCleanup(held.kill)
        deadline = time.monotonic() + 5
        while not os.path.exists(self.path(".hedra-live01.tmp~")):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        time.sleep(0.2)  # flock has it locked

        status, shown, err = recover(self.dir)  # each idle disk in turn
        self.assertEqual(status, 0, shown + err)
        for disk in disks:
            self.assertIn(f"Recovering the files of {disk}\n", shown)
        self.assertEqual(sorted(os.listdir(self.dir)), [".hedra-live01.tmp~", "A.TXT", "B.TXT"])
        for name, data in contents.items():
            self.assertEqual(read(self.path(name)), data)

    def test_the_users_own_files_named_like_temporary_ones_stay(self):
        users = {".hedra-backup": b"mine", ".hedra-notes1": b"mine too", ".hedra-notes1.tmp": b"and this"}
        for name, content in users.items():
            with open(self.path(name), "wb") as f:
                f.write(content)
        status, _, err = recover(self.dir)
        self.assertEqual(status, 1, err)
        s = self.server()
        s.wait_started()
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(users), "a temporary file has a name of its own")
        for name, content in users.items():
            self.assertEqual(read(self.path(name)), content)

    def test_what_is_not_a_kept_disk_gives_one_error_and_writes_nothing(self):
        kept, _ = self.killed_with_a_file()
        whole = read(self.path(kept))
        version_3 = bytearray(whole)
        version_3[16] = 3
        cases = {
            "truncated": (whole[:70000], f"truncated: 70000 of {KEPT_SIZE} bytes"),
            "foreign": (b"#!/bin/sh\necho hello\n", "not a kept disk"),
            "version": (bytes(version_3), "a kept disk of version 3; this program reads versions 1 to 2"),
        }
        os.unlink(self.path(kept))
        for case, (content, reason) in cases.items():
            for args in ((), ("--list",)):
                with self.subTest(case=case, args=args):
                    name = ".hedra-bad.disk"
                    with open(self.path(name), "wb") as f:
                        f.write(content)
                    status, shown, err = recover(self.dir, *args, name)
                    self.assertEqual(status, 1)
                    self.assertEqual(err, f"hedra-recover: {name}: {reason}; nothing written\n")
                    self.assertEqual(shown, "")
                    self.assertEqual(os.listdir(self.dir), [name])
                    self.assertEqual(read(self.path(name)), content)
        os.unlink(self.path(name))
        status, _, err = recover(self.dir)
        self.assertEqual(status, 1)
        self.assertIn("no kept disk (.hedra-*.disk) in this directory", err)

    def test_disk_that_cannot_be_kept_is_said_once_and_service_goes_on(self):
        master, slave_path = open_pty()
        in_the_way = self.path(kept_disk_name(slave_path))
        os.mkdir(in_the_way)
        s = self.server(link_path=slave_path)
        s.link = master
        s.wait_started()
        content = self.save(s, "SAVED.TXT", [2, 3], 200)
        s.halt()
        self.assertEqual(s.wait(), 0)
        self.assertEqual(s.stderr, f"hedra-server: cannot keep the disk in {kept_disk_name(slave_path)}: create: "
                                   "File exists; serving without it\n")
        self.assertTrue(s.console_text().endswith(HALTED + writing("SAVED.TXT") + "done.\n"))
        self.assertEqual(read(self.path("SAVED.TXT")), content)
        self.assertTrue(os.path.isdir(in_the_way), "left alone")

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_flushed_once_idle_and_no_timer_while_idle(self):
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        # LeakSanitizer cannot run under ptrace; the sanitizer build would end with status 1.
        s = self.server(wrapper=["strace", "-f", "-qq", "-o", log, "-e", "trace=poll,ppoll,pwrite64,fdatasync"],
                        env={"ASAN_OPTIONS": "detect_leaks=0"})
        s.wait_started()

        def trace():
            return read(log).decode("latin-1").splitlines()

        def wait_for_flushes(n):
            deadline = time.monotonic() + 10
            while sum("fdatasync(" in line for line in trace()) < n:
                self.assertLess(time.monotonic(), deadline, "no flush came")
                time.sleep(0.05)

        wait_for_flushes(1)  # the disk as imported
        self.save(s, "SAVED.TXT", [2, 3], 200)
        wait_for_flushes(2)
        time.sleep(0.7)  # longer than the idle moment: a timer would show
        s.halt()
        self.assertEqual(s.wait(), 0, s.stderr)
        lines = trace()
        flushes = [i for i, line in enumerate(lines) if "fdatasync(" in line]
        writes = [line for line in lines if "pwrite64(" in line]
        self.assertEqual(len(writes), 1, "the header, before anything else; a 'W' is a copy into the mapped file")
        self.assertLess(lines.index(writes[0]), flushes[0])
        self.assertEqual(len(flushes), 2, "one flush for the import, one for the burst")
        def timeout_of(line):  # of a poll; None for other calls
            m = re.search(r"poll\(.*, (-?\d+)\) += ", line)
            return int(m.group(1)) if m else None

        # The idle moment may be waited in pieces (an indicator shown on the
        # way), but never for longer than half a second.
        for i in flushes:
            self.assertRegex(lines[i - 1], r"poll\(.*\) += 0 \(Timeout\)", "flushed after an idle moment")
            self.assertTrue(0 < timeout_of(lines[i - 1]) <= 500, lines[i - 1])
        timed = [line for line in lines if (timeout_of(line) or 0) > 0 and timeout_of(line) <= 500]
        self.assertGreaterEqual(len(timed), 1 + 12 + 1 + 2, "each wait after a 'W' is bounded")
        idle = [line for line in lines[flushes[-1] + 1:] if "poll(" in line]
        self.assertTrue(idle and all(re.search(r", -1\) ", line) for line in idle), idle)

def as_nobody(command, cwd, data=None, env=None):
    r = subprocess.run([*NOBODY, *command], cwd=cwd, input=data, capture_output=True, timeout=30,
                       env={**os.environ, **(env or {})})
    return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")


def server_on_port(test, ports, cwd, args=()):
    """A started server in `cwd` whose link is `ports`/port, a symbolic link
    to a new pseudo-terminal, so that its kept disk is .hedra-port.disk."""
    master, slave_path = open_pty()
    device = os.path.join(ports, "port")
    if os.path.lexists(device):
        os.unlink(device)
    os.symlink(slave_path, device)
    s = Server(args, cwd=cwd, link_path=device)
    test.addCleanup(s.close)
    s.link = master
    s.wait_started()
    return s


@unittest.skipUnless(os.geteuid() == 0, "needs root to play another user (nobody)")
class KeptDiskOfAnotherUser(unittest.TestCase):
    """Only the user's own kept disk, in a place no other user can change, is trusted."""

    def setUp(self):
        self.private = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.private)
        self.shared = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.shared)

    def killed_on_port(self, cwd, name, clusters):
        ports = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, ports)
        s = server_on_port(self, ports, cwd)
        content = KeptDisk.save(s, name, clusters, 100)
        return s, content

    def test_planted_disk_is_never_trusted_and_the_server_keeps_its_own_apart(self):
        s, _ = self.killed_on_port(self.private, "NOTES.TXT", [2])
        s.signal(signal.SIGKILL)
        s.wait()
        theirs = read(os.path.join(self.private, ".hedra-port.disk"))
        for mode in (0o1777, 0o777):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.shared, mode)
                planted = os.path.join(self.shared, ".hedra-port.disk")
                status, _, err = as_nobody(["sh", "-c", 'cat > "$0"', planted], "/", theirs)
                self.assertEqual(status, 0, err)
                s, mine = self.killed_on_port(self.shared, "MINE.TXT", [3])
                s.signal(signal.SIGKILL)
                s.wait()
                self.assertNotIn("did not finish", s.stderr, "another user's disk is never announced")
                self.assertEqual(read(planted), theirs, "and never moved")
                if mode == 0o777:  # anyone could rename it away: kept in the state directory
                    self.assertRegex(s.stderr, r"^hedra-server: the current directory is writable by other users "
                                               r"\(mode 0777\); the disk is kept in " + re.escape(STATE_DIR) + "/port@")
                    own = glob.glob(os.path.join(STATE_DIR, "port@*.disk"))
                    self.assertEqual(stat.S_IMODE(os.stat(STATE_DIR).st_mode), 0o700)
                else:  # sticky: only its owner may rename it; another name beside the planted one
                    self.assertEqual(s.stderr, "")
                    own = [os.path.join(self.shared, ".hedra-port.1.disk")]
                self.assertEqual(len(own), 1)

                status, shown, err = recover(self.shared, ".hedra-port.disk")
                self.assertEqual(status, 1)
                self.assertEqual(err, "hedra-recover: .hedra-port.disk: owned by nobody (uid 65534), not by you "
                                      "(root); not trusted, nothing written\n")
                status, shown, err = recover(self.shared)  # recovers its own, refuses the planted one
                self.assertIn("hedra-recover: .hedra-port.disk: owned by nobody", err)
                self.assertEqual(status, 2, "not every disk came back")
                self.assertFalse(os.path.exists(os.path.join(self.shared, "NOTES.TXT")), "nothing of theirs")
                self.assertEqual(read(os.path.join(self.shared, "MINE.TXT")), mine)
                self.assertEqual(glob.glob(os.path.join(STATE_DIR, "*")), [])
                for name in os.listdir(self.shared):
                    os.unlink(os.path.join(self.shared, name))


@unittest.skipUnless(os.geteuid() == 0, "needs root to play another user (nobody)")
class KeptDiskInTheStateDirectory(unittest.TestCase):
    """A directory the user cannot write: the disk is kept in the user's state
    directory, the reason of each skipped file is told, and hedra-recover
    finds the disk from anywhere."""

    def test_unwritable_directory(self):
        server, recover_program = copy_for_another_user(self, SERVER, RECOVER)
        home = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, home)
        os.chown(home, 65534, -1)
        state = os.path.join(home, "state", "hedra-server")
        cwd = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, cwd)
        os.chmod(cwd, 0o755)  # root's: nobody may enter but not write
        env = {"XDG_STATE_HOME": os.path.join(home, "state")}
        if sanitized(server):
            env["ASAN_OPTIONS"] = "detect_leaks=0"  # LeakSanitizer needs ptrace, which nobody may not
        wrapper = SERVER_AS_NOBODY
        s = Server((), cwd=cwd, wrapper=wrapper, program=server, env=env)
        self.addCleanup(s.close)
        s.wait_started()
        content = KeptDisk.save(s, "SAVED.TXT", [2], 100)
        s.halt()
        self.assertEqual(s.wait(), 0, "a skipped file is a finished write-back")
        kept = glob.glob(os.path.join(state, "*@*.disk"))
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(stat.S_IMODE(os.stat(state).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(kept[0]).st_mode), 0o600)
        lines = s.stderr.splitlines()
        self.assertEqual(lines[0], "hedra-server: the current directory cannot be written (Permission denied); "
                                   f"the disk is kept in {kept[0]}")
        self.assertEqual(lines[-1], "hedra-server: SAVED.TXT: Permission denied")
        self.assertTrue(s.console_text().endswith(
            'Can\'t open "SAVED.TXT". Skip this file\ndone.\n'
            f'The disk is kept in "{kept[0]}"; to write its files back once the way is clear, in a directory they '
            f"may go to:\n    hedra-recover {kept[0]}\n"), s.console_text())

        elsewhere = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, elsewhere)
        os.chown(elsewhere, 65534, -1)
        status, _, err = as_nobody([recover_program], elsewhere, env=env)
        self.assertEqual(status, 1)
        self.assertIn(f"(from {os.path.realpath(cwd)})", err, "where each disk came from")
        self.assertEqual(os.listdir(elsewhere), [])

        os.chown(cwd, 65534, -1)  # the way is clear
        status, shown, err = as_nobody([recover_program], cwd, env=env)
        self.assertEqual(status, 0, shown + err)
        self.assertEqual(read(os.path.join(cwd, "SAVED.TXT")), content)
        self.assertEqual(os.listdir(state), [], "every file came back: the disk is removed")


if __name__ == "__main__":
    unittest.main()
