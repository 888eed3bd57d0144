"""A limit on open files (ulimit -n) that leaves room for the link serves:
the link is opened before anything else the server holds, then the kept
disk, then the write-back's reserve, then each file imported in turn, so
that a higher limit never serves less than a lower one."""

import os
import unittest

from harness import SERVER, ServerTest, kept_disk_name, sanitized, saved_file
from hedra_testing import Server

# Standard input, output and error, and the link.
SERVES_FROM = 4
# The kept disk and the write-back's reserve as well.
KEPT_AND_WRITTEN_BACK_FROM = 6
# And one for the file being imported.
EVERYTHING_FROM = 7
NO_KEPT_DISK = "cannot keep the disk in"
NO_RESERVE = "no file descriptor left for write-back"


@unittest.skipIf(sanitized(SERVER), "the sanitizers need descriptors of their own")
class DescriptorLimits(ServerTest):
    def session(self, limit):
        """One session under `limit` that imports a file: the handheld saves
        a file and halts. Returns (what standard error warned of, whether the
        file came back, whether the kept disk was there while serving,
        whether the file was imported)."""
        directory = os.path.join(self.dir, str(limit))
        os.mkdir(directory)
        with open(os.path.join(directory, "IN.TXT"), "w") as f:
            f.write("imported\n")
        s = Server(["IN.TXT"], wrapper=["sh", "-c", f'ulimit -n {limit} && exec "$0" "$@"'], cwd=directory)
        self.addCleanup(s.close)
        s.wait_started()
        imported = 'Reading "IN.TXT" ... done' in s.console_text()
        content = saved_file(s)
        kept = os.path.exists(os.path.join(directory, kept_disk_name(s.link_path)))
        s.halt()
        self.assertEqual(s.wait(), 0, f"ulimit -n {limit}: {s.stderr}")
        path = os.path.join(directory, "SAVED.TXT")
        back = False
        if os.path.exists(path):
            with open(path, "rb") as f:
                back = f.read() == content
        warned = {w for w in (NO_KEPT_DISK, NO_RESERVE) if w in s.stderr}
        return warned, back, kept, imported

    def test_a_higher_limit_never_serves_less(self):
        results = {limit: self.session(limit) for limit in range(SERVES_FROM, EVERYTHING_FROM + 3)}
        for limit in range(SERVES_FROM, EVERYTHING_FROM + 2):
            lower, higher = results[limit], results[limit + 1]
            with self.subTest(limit=limit):
                self.assertLessEqual(higher[0], lower[0], "fewer warnings, never more")
                self.assertTrue(all(h >= lo for h, lo in zip(higher[1:], lower[1:])), (lower, higher))
        self.assertEqual(results[SERVES_FROM][0], {NO_KEPT_DISK, NO_RESERVE}, "serves with nothing else")
        self.assertEqual(results[KEPT_AND_WRITTEN_BACK_FROM][:3], (set(), True, True))
        for limit in range(EVERYTHING_FROM, EVERYTHING_FROM + 3):
            self.assertEqual(results[limit], (set(), True, True, True), f"ulimit -n {limit}")


if __name__ == "__main__":
    unittest.main()
