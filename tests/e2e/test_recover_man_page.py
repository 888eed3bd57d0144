"""hedra-recover's manual page renders cleanly and names what the program says."""

import os
import subprocess
import unittest

from harness import SOURCE

PAGE = os.path.join(SOURCE, "hedra-recover.1")


class RecoverManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        env.pop("MANPAGER", None)
        env.pop("PAGER", None)
        result = subprocess.run(["man", "--warnings", "-l", PAGE], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        lines = result.stdout.splitlines()
        self.assertLessEqual(max(len(line) for line in lines), 80)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "EXAMPLES"):
            self.assertIn(section, lines)
        text = " ".join(result.stdout.split())
        for said in (".hedra-ttyUSB0.disk", "--list", "Writing \"name\" ... done"):
            self.assertIn(said, text)
        checked = subprocess.run(["groff", "-ww", "-man", "-z", PAGE],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
