"""The whole cycle with mtools as the handheld: tools/hedra-client drives the
real server over a pseudo-terminal, reads the imported files, saves new ones
with mcopy, and halts; the host then holds exactly what was saved."""

import argparse
import calendar
import contextlib
import importlib.machinery
import importlib.util
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

from harness import CLIENT, IMPORTED, RECOVER, SAVED, Session, VolumeBuilder, kept_disk_name, pattern
from hedra_protocol import (DISK_END, FAT_SECTORS, ROOT_FIRST, SECTOR_SIZE, SYSTEM_SECTORS, fat_date, fat_get, fat_time,
                            follow_chain, parse_entries)

ROOT = slice(ROOT_FIRST * SECTOR_SIZE, SYSTEM_SECTORS * SECTOR_SIZE)


def fat_entry(raw_disk, n):
    return fat_get(raw_disk, n)


def chain(raw_disk, first):
    clusters, ended = follow_chain(lambda n: fat_get(raw_disk, n), first)
    assert ended and fat_get(raw_disk, clusters[-1]) == DISK_END, "chain does not end in 0xFF0"
    return clusters


def root_raw(raw_disk):
    """{8.3 name: its 32 bytes} of the root directory."""
    return {e.short: e.raw for e in parse_entries([raw_disk[ROOT]])}


def root_entries(raw_disk):
    """{8.3 name: (attr, first cluster, size)} of the root directory."""
    return {e.short: (e.attr, e.first, e.size) for e in parse_entries([raw_disk[ROOT]])}


# Besides the SAVED files (harness.py), the handheld saves one file under a
# long name and one in a subdirectory.
LONG_NAME, LONG_ALIAS = "A long file name.txt", "ALONGF~1.TXT"
LONG_DATA = pattern(1500, 9)
INNER_DATA = pattern(400, 10)


class MtoolsAsHandheld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.s = Session()
        cls.addClassCleanup(s.close)
        s.server.wait_started()
        cls.disk_at_start = s.raw_disk()
        cls.ls_out, cls.ls_reads, _, _, _ = s.client("ls")
        small, cls.get_reads, _, _, _ = s.client("get", "SMALL.TXT", "-")
        cls.small = small
        cls.typed = {n: s.client("mtools", "mtype", "::" + n.upper())[0] for n in IMPORTED}
        cls.got = {}
        for n in IMPORTED:
            s.client("get", n.upper(), n)
            with open(os.path.join(s.work, n), "rb") as f:
                cls.got[n] = f.read()

        s.client("rm", "GONE.TXT")
        s.client("mtools", "mattrib", "-r", "::UNLOCK.TXT")
        for name, data in SAVED.items():
            path = s.write(s.work, name.lower(), data)
            s.client("mtools", "mcopy", path, "::" + name)
        cls.put_out = s.client("put", s.write(s.work, "long.txt", LONG_DATA), LONG_NAME)[0]
        s.client("mtools", "mmd", "::SUBDIR")
        s.client("put", s.write(s.work, "inner.txt", INNER_DATA), "SUBDIR/INNER.TXT")
        cls.inner = s.client("mtools", "mtype", "::SUBDIR/INNER.TXT")[0]
        cls.tree = s.client("mtools", "mdir", "-/")[0].decode()
        cls.listing = s.client("ls")[0].decode()
        cls.disk_at_halt = s.raw_disk()

        s.client("halt")
        cls.status = s.server.wait(timeout=30)
        cls.console = s.server.console_text()

    def test_imported_files_read_back_byte_for_byte(self):
        for name, data in IMPORTED.items():
            with self.subTest(name=name):
                self.assertEqual(self.typed[name], data, "mtype")
                self.assertEqual(self.got[name], data, "get")

    def test_reads_only_the_sectors_it_needs(self):
        print(f"\nsectors read: ls {self.ls_reads}, get of an 11-byte file {self.get_reads}")
        self.assertLessEqual(self.ls_reads, 44)        # FAT and directory, no data
        self.assertLessEqual(self.get_reads, 44 + 1)   # and the file's one cluster
        self.assertEqual(self.small, IMPORTED["small.txt"])
        for name in ("TEXT.TXT", "EXACT.BIN", "EMPTY.DAT", "GONE.TXT"):
            self.assertIn(name, self.ls_out.decode())

    def test_imported_chains_keep_their_end_marker(self):
        """mtools sees 0xFFF, but the chains of the imported files that the
        handheld left alone still end in 0xFF0 on the server's disk."""
        before = root_entries(self.disk_at_start)
        after = root_entries(self.disk_at_halt)
        for name in ("TEXT.TXT", "EXACT.BIN", "EMPTY.DAT", "SMALL.TXT", "UNLOCK.TXT"):
            with self.subTest(name=name):
                first = before[name][1]
                self.assertEqual(after[name][1:], before[name][1:])
                clusters = chain(self.disk_at_start, first)
                for c in clusters:
                    self.assertEqual(fat_entry(self.disk_at_halt, c), fat_entry(self.disk_at_start, c))
                self.assertEqual(fat_entry(self.disk_at_halt, clusters[-1]), 0xFF0)
        self.assertEqual(after["TEXT.TXT"][0], 0x21)
        self.assertEqual(after["UNLOCK.TXT"][0], 0x20)

    def test_deleted_file_gives_its_clusters_to_new_ones(self):
        """mtools reuses the freed clusters, so the big new file's chain runs
        through them and around the imported files: the server follows it."""
        self.assertNotIn("GONE.TXT", root_entries(self.disk_at_halt))
        gone = set(chain(self.disk_at_start, root_entries(self.disk_at_start)["GONE.TXT"][1]))
        several = chain(self.disk_at_halt, root_entries(self.disk_at_halt)["SEVERAL.BIN"][1])
        self.assertTrue(gone & set(several))
        self.assertTrue(any(b != a + 1 for a, b in zip(several, several[1:])), several)

    def test_new_files_come_back_to_the_host(self):
        self.assertEqual(self.status, 0, self.console)
        expected = dict(SAVED, **{LONG_ALIAS: LONG_DATA, "UNLOCK.TXT": IMPORTED["unlock.txt"]})
        # The subdirectory keeps the disk (see below).
        self.assertEqual(sorted(os.listdir(self.s.out)), sorted([*expected, kept_disk_name(self.s.server.link_path)]))
        for name, data in expected.items():
            with self.subTest(name=name):
                with open(os.path.join(self.s.out, name), "rb") as f:
                    self.assertEqual(f.read(), data)
                self.assertIn(f'Writing "{name}" ... done\n', self.console)
        self.assertIn("done.\nNot written back: SUBDIR (a directory with 1 file)\nThe disk is kept in", self.console)

    def test_long_name_comes_back_as_its_alias(self):
        self.assertIn(f"saved as {LONG_ALIAS}", self.put_out.decode())
        self.assertRegex(self.listing, rf"\* +A +1500  {re.escape(LONG_ALIAS)}  {LONG_NAME}")

    def test_subdirectory_is_served_but_not_written_back_and_named_at_halt(self):
        self.assertEqual(self.inner, INNER_DATA)
        self.assertRegex(self.tree, r"Directory for ::/SUBDIR\n(.*\n)*INNER +TXT +400 ")
        self.assertRegex(self.listing, r"D +<DIR>  SUBDIR")
        self.assertFalse(os.path.exists(os.path.join(self.s.out, "SUBDIR")))
        self.assertFalse(os.path.exists(os.path.join(self.s.out, "INNER.TXT")))


# --- dates ------------------------------------------------------------------

class DatesBothWays(unittest.TestCase):
    """hedra-client put stores the host file's modification time in the
    entry as a FAT driver does (local time, to two seconds), and the server
    gives the written-back file that time again: one time zone for both, one
    with daylight saving time (May is summer time, UTC-4)."""

    def setUp(self):
        zone = os.environ.get("TZ")
        os.environ["TZ"] = "EST5EDT,M3.2.0,M11.1.0"
        self.addCleanup(lambda: os.environ.pop("TZ") if zone is None else os.environ.update(TZ=zone))
        self.s = Session()
        self.addCleanup(self.s.close)
        self.s.server.wait_started()

    def test_put_stores_the_files_time_and_it_comes_back(self):
        s = self.s
        source = s.write(s.work, "report.txt", pattern(300, 17))
        when = calendar.timegm((2019, 5, 6, 11, 8, 9))  # 07:08:09 local
        os.utime(source, (when, when))
        s.client("put", source)
        entry = root_raw(s.raw_disk())["REPORT.TXT"]
        self.assertEqual(struct.unpack_from("<HH", entry, 22), (fat_time(7, 8, 8), fat_date(2019, 5, 6)))
        s.client("halt")
        self.assertEqual(s.server.wait(timeout=30), 0)
        self.assertEqual(os.stat(os.path.join(s.out, "REPORT.TXT")).st_mtime, when - 1)


# --- what write-back leaves out --------------------------------------------

DEEP_DATA = {"SUBDIR/ONE.TXT": pattern(300, 13), "SUBDIR/TWO.TXT": pattern(200, 14),
             "SUBDIR/DEEP/THREE.TXT": pattern(100, 15)}
SECRET_DATA = pattern(500, 16)


class WhatIsNotWrittenBack(unittest.TestCase):
    """mtools makes a subdirectory with files in it and a hidden file: the
    halt names each, one line apiece, and the kept disk stays for
    hedra-recover, which names them again each plain run until --image has
    taken the whole disk as an image that mtools reads."""

    def setUp(self):
        s = self.s = Session()
        self.addCleanup(s.close)
        s.server.wait_started()
        s.client("mtools", "mmd", "::SUBDIR")
        s.client("mtools", "mmd", "::SUBDIR/DEEP")
        for n, (name, data) in enumerate(DEEP_DATA.items()):
            s.client("put", s.write(s.work, f"deep{n}", data), name)
        s.client("put", s.write(s.work, "secret", SECRET_DATA), "SECRET.TXT")
        s.client("mtools", "mattrib", "+h", "::SECRET.TXT")
        s.client("put", s.write(s.work, "saved", SAVED["ONE.BIN"]), "ONE.BIN")
        s.client("halt")
        self.assertEqual(s.server.wait(timeout=30), 0)
        self.kept = kept_disk_name(s.server.link_path)

    def recover(self, *args):
        r = subprocess.run([RECOVER, *args], cwd=self.s.out, capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def test_each_is_named_and_the_disk_stays_until_the_image_takes_it(self):
        named = ("Not written back: SUBDIR (a directory with 3 files)\n"
                 "Not written back: SECRET.TXT (a hidden file)\n")
        shown = self.s.server.console_text()
        self.assertIn('Writing "ONE.BIN" ... done\ndone.\n' + named
                      + f'The disk is kept in "{os.path.realpath(self.s.out)}/{self.kept}"; to take what was not '
                      "written back, as an image that mtools reads (mdir -i hedra-disk.img ::):\n"
                      f"    cd {os.path.realpath(self.s.out)} && hedra-recover --image hedra-disk.img {self.kept}\n",
                      shown)
        self.assertEqual(sorted(os.listdir(self.s.out)), sorted([self.kept, "ONE.BIN"]))

        # A plain recovery says the same each time, and the disk stays.
        for _ in range(2):
            status, out, err = self.recover()
            self.assertEqual((status, err), (2, ""), out)
            self.assertEqual(out, f"Recovering the files of {self.kept}\ndone.\n" + named
                             + f"{self.kept} stays for what was not written back; to take it, as an image that "
                             f"mtools reads (mdir -i hedra-disk.img ::): hedra-recover --image hedra-disk.img "
                             f"{self.kept}\n")
            self.assertEqual(sorted(os.listdir(self.s.out)), sorted([self.kept, "ONE.BIN"]))

        status, out, err = self.recover("--image", "handheld.img")
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, "The whole disk is in handheld.img, an image that mtools reads: mdir -i handheld.img ::\n"
                              f"Nothing is left to write back; {self.kept} is removed.\n")
        self.assertEqual(sorted(os.listdir(self.s.out)), ["ONE.BIN", "handheld.img"])

        # mtools reads the image as it stands, no option needed.
        image = os.path.join(self.s.out, "handheld.img")
        env = {k: v for k, v in os.environ.items() if not k.startswith("MTOOLS")}
        listing = subprocess.run(["mdir", "-a", "-i", image, "::"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        self.assertRegex(listing.stdout, r"SUBDIR +<DIR>")
        self.assertRegex(listing.stdout, r"SECRET +TXT +500")
        taken = os.path.join(self.s.work, "taken")
        os.mkdir(taken)
        for what in ("::SUBDIR", "::SECRET.TXT"):
            copied = subprocess.run(["mcopy", "-s", "-i", image, what, taken], env=env, capture_output=True,
                                    text=True, timeout=30)
            self.assertEqual(copied.returncode, 0, copied.stderr)
        for name, data in dict(DEEP_DATA, **{"SECRET.TXT": SECRET_DATA}).items():
            with self.subTest(name=name), open(os.path.join(taken, name), "rb") as f:
                self.assertEqual(f.read(), data)


# --- Ctrl-C while a change is committed -------------------------------------

def load_client():
    """tools/hedra-client as a module, to drive its commit against a disk in memory."""
    loader = importlib.machinery.SourceFileLoader("hedra_client", CLIENT)
    spec = importlib.util.spec_from_loader("hedra_client", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class SignalledLink:
    """A link to a disk in memory that sends the process SIGINT as its
    write number `at` goes out, as a Ctrl-C in the middle of a commit."""

    def __init__(self, sectors, at):
        self.sectors, self.at, self.writes, self.after = sectors, at, 0, None

    def read_sector(self, n):
        return self.sectors[n]

    def write_sector(self, n, data):
        self.writes += 1
        if self.writes == self.at:
            os.kill(os.getpid(), signal.SIGINT)
            self.after = 0
        elif self.after is not None:
            self.after += 1
        self.sectors[n] = bytes(data)
        return b"\x00"


def mtools_view(client, sectors):
    """The disk as an image mtools opens, as `mirror` writes it."""
    raw = b"".join(sectors)
    fat = client.to_mtools_fat(raw[:FAT_SECTORS * SECTOR_SIZE])
    return client.boot_sector() + bytes(fat) + raw[FAT_SECTORS * SECTOR_SIZE:]


def lost_clusters(sectors):
    """Clusters the FAT holds that no root entry's chain reaches, and
    clusters that two chains share."""
    raw = b"".join(sectors)
    reached = []
    for e in parse_entries([raw[ROOT]]):
        if e.first:
            clusters, ended = follow_chain(lambda n: fat_get(raw, n), e.first)
            assert ended, f"{e.short}: a broken chain"
            reached += clusters
    used = {n for n in range(2, 982) if fat_get(raw, n)}
    return (used - set(reached)) | {c for c in reached if reached.count(c) > 1}


class CtrlCDuringACommit(unittest.TestCase):
    """Real mtools saves a file onto a disk in memory; SIGINT comes at write
    after write of the commit. Each time the disk is as it was or holds the
    whole file, mtools reads it without complaint, and the client stops at
    once or within half of the FAT and directory writes, also when the file
    replaces one whose clusters mtools reuses. Only a disk too full to hold
    both files has the replacement finished."""

    OLD = pattern(3000, 11)                  # 24 clusters, from cluster 2
    NEW = pattern(30000, 12)                 # 235 clusters: five FAT sectors change
    FILLER = 731                             # clusters that leave 225 free: too few for NEW beside OLD

    def setUp(self):
        self.client = load_client()
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.source = os.path.join(self.tmp, "new.bin")
        with open(self.source, "wb") as f:
            f.write(self.NEW)

    def disk(self, full):
        disk = VolumeBuilder()
        disk.chain(list(range(2, 26)), data=lambda c: self.OLD[(c - 2) * 128:(c - 1) * 128].ljust(128, b"\0"))
        disk.entry(0, "OLD", "BIN", len(self.OLD), 2)
        if full:
            disk.chain(list(range(26, 26 + self.FILLER)))
            disk.entry(1, "FILLER", "BIN", self.FILLER * 128, 26)
        sectors = [bytes(128)] * 1024
        for sector, data in disk.sectors():
            sectors[sector] = data
        return sectors

    def put(self, start, name, at):
        link = SignalledLink(list(start), at)
        disk = self.client.LinkDisk(link)
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), contextlib.redirect_stdout(io.StringIO()):
            try:
                status = self.client.cmd_put(disk, argparse.Namespace(file=self.source, name=name))
            except self.client.Stopped as e:
                status, message = e.status, str(e)
            else:
                message = stderr.getvalue()
        return link, status, message

    def contents(self, sectors, name):
        image = os.path.join(self.tmp, "disk.img")
        with open(image, "wb") as f:
            f.write(mtools_view(self.client, sectors))
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        listing = subprocess.run(["mdir", "-i", image, "::"], env=env, capture_output=True, timeout=30)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        typed = subprocess.run(["mtype", "-i", image, "::" + name], env=env, capture_output=True, timeout=30)
        return typed.stdout if typed.returncode == 0 else None

    def test_each_moment_leaves_the_disk_whole(self):
        for name, before, full in (("NEW.BIN", None, False), ("OLD.BIN", self.OLD, False),
                                   ("OLD.BIN", self.OLD, True)):
            start = self.disk(full)
            total = self.put(start, name, 0)[0].writes
            for at in sorted(set(range(1, total - 10, 17)) | set(range(total - 20, total + 1))):
                with self.subTest(name=name, full=full, at=at):
                    link, status, message = self.put(start, name, at)
                    self.assertEqual(lost_clusters(link.sectors), set())
                    found = self.contents(link.sectors, name)
                    if status == 130:
                        self.assertRegex(message, rf"^put {name}: interrupted; .*the disk is as it was$")
                        self.assertEqual(found, before)
                        self.assertEqual(link.sectors[:44], start[:44])
                    else:
                        self.assertEqual(status, 0)
                        self.assertIn("it was finished, and the disk holds it whole", message)
                        self.assertEqual(found, self.NEW)
                    if not full:
                        self.assertLessEqual(link.after, 3, "stops at once, or within half the commit")
                    elif at == total - 20:       # among the reused clusters, after the free ones
                        self.assertEqual(status, 0, "a replacement in place is finished")

if __name__ == "__main__":
    unittest.main()
