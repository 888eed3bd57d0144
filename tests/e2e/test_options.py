"""--help (-h), --version and --ports, the server's only options: only as
the sole argument, they print and end with status 0 without touching the
link; anywhere else every argument is a file pattern, and one that begins
with - and names nothing is taken for an option the server does not have:
the usage, status 2, before the link is opened."""

import os
import subprocess
import tempfile
import unittest

from harness import BANNER, RECOVER, SERVER, VERSION
from hedra_testing import STARTED, Server


class Options(unittest.TestCase):
    def run_server(self, *args):
        # A link device that cannot be opened: an option must not need it.
        env = dict(os.environ, HEDRA_AUX="/dev/nonexistent-hedra")
        return subprocess.run([SERVER, *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=10)

    def test_sole_option_prints_and_ends(self):
        version = self.run_server("--version")
        self.assertEqual((version.returncode, version.stdout, version.stderr),
                         (0, f"hedra-server {VERSION}\n".encode(), b""))
        usage = self.run_server("--help")
        self.assertEqual((usage.returncode, usage.stderr), (0, b""))
        text = usage.stdout.decode()
        for part in ("Usage: hedra-server [FILE]...", "HEDRA_AUX", "/dev/ttyS0", "stty",
                     "Ctrl-D", "Ctrl-C", "man hedra-server", "--ports lists the serial ports present"):
            self.assertIn(part, text)
        self.assertLessEqual(max(len(line) for line in text.splitlines()), 79)
        self.assertEqual(self.run_server("-h").stdout, usage.stdout)

    def test_what_looks_like_an_option_and_names_nothing_ends_the_start(self):
        usage = self.run_server("--help").stdout.decode().splitlines(keepends=True)[:2]
        for args in (["-b", "9600", "notes.txt"], ["notes.txt", "--port", "/dev/ttyUSB0"], ["-h", "notes.txt"]):
            with self.subTest(args=args):
                result = self.run_server(*args)
                # Before the link: a link that cannot be opened would be said.
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()),
                                 (2, b"", "".join(usage) + "hedra-server takes no options: HEDRA_AUX names the link, "
                                                           "stty sets its speed\n"))

    def test_recover_tells_its_version(self):
        result = subprocess.run([RECOVER, "--version"], capture_output=True, timeout=10)
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, f"hedra-recover {VERSION}\n".encode(), b""))

    def test_failing_standard_output_is_status_1(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([SERVER, "--version"], stdout=full, timeout=10)
        self.assertEqual(result.returncode, 1)

    def test_anywhere_else_they_are_file_patterns(self):
        with tempfile.TemporaryDirectory() as d:
            for name in ("--help", "--version", "-b"):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(name.encode())
            for args, loaded in ((["./--help"], ["./--help"]),
                                 (["--help", "--version"], ["--help", "--version"]),
                                 (["-b"], ["-b"]),
                                 (["-?"], ["-b"])):
                with self.subTest(args=args):
                    s = Server(args, cwd=d)
                    try:
                        shown = s.wait_started()
                        lines = "".join(f'Reading "{n}" ... done\n' for n in loaded)
                        self.assertTrue(shown.startswith(BANNER + lines + STARTED), shown)
                        self.assertEqual(len(list(s.disk().root())), len(loaded))
                        s.halt()
                        self.assertEqual(s.wait(), 0)
                    finally:
                        s.close()


if __name__ == "__main__":
    unittest.main()
