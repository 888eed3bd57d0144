"""The manual page renders cleanly and tells the texts the server prints."""

import os
import re
import subprocess
import unittest

from harness import SOURCE

PAGE = os.path.join(SOURCE, "hedra-server.1")


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        env.pop("MANPAGER", None)
        env.pop("PAGER", None)
        result = subprocess.run(["man", "--warnings", "-l", PAGE], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        lines = result.stdout.splitlines()
        self.assertLessEqual(max(len(line) for line in lines), 80)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "THE LINK", "CONSOLE",
                        "KEYS AND SIGNALS", "EXIT STATUS", "FILES WRITTEN BACK", "EXAMPLES"):
            self.assertIn(section, lines)
        checked = subprocess.run(["groff", "-ww", "-man", "-z", PAGE],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_console_texts_are_the_servers(self):
        with open(PAGE, encoding="utf-8") as f:
            page = f.read()
        sources = ""
        for directory in ("link", "hostfs"):
            for name in sorted(os.listdir(os.path.join(SOURCE, directory))):
                if name.endswith(".cpp") and not name.endswith("_test.cpp"):
                    with open(os.path.join(SOURCE, directory, name), encoding="utf-8") as f:
                        sources += f.read()
        with open(os.path.join(SOURCE, "main.cpp"), encoding="utf-8") as f:
            sources += f.read()
        texts = ["Hedra server started.", "Hedra server halted. Syncing...",
                 "Exceeded 128 directory. Skip this file", "not enough disk. Skip this file",
                 "read error. Skip this file", "disk full. Skip this file", "damaged chain, ",
                 "The disk is kept; Ctrl-D writes back. Retrying every second...",
                 "as the link: ", "Still retrying; Ctrl-D writes back.",
                 "version 1.03 >>>", "/dev/ttyS0", "HEDRA_AUX"]
        flat = re.sub(r"\s+", " ", page.replace("\\-", "-").replace("\\fI", "").replace("\\fP", ""))
        for text in texts:
            with self.subTest(text=text):
                self.assertIn(text, flat)
                self.assertIn(text, sources)


if __name__ == "__main__":
    unittest.main()
