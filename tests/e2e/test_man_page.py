"""The manual pages, as the build makes them from the pages in the source
tree, render cleanly, carry the release's version and date, and tell the
texts the server prints."""

import os
import re
import subprocess
import unittest

from harness import BUILD, SOURCE, VERSION

SECTIONS = {
    "hedra-server.1": ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "THE LINK",
                       "CONSOLE", "KEYS AND SIGNALS", "EXIT STATUS", "FILES WRITTEN BACK",
                       "EXAMPLES"),
    "hedra-client.1": ("NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "ENVIRONMENT",
                       "DIAGNOSTICS", "EXIT STATUS", "EXAMPLES"),
}


PAGES = os.environ.get("HEDRA_PAGES", ",".join(SECTIONS)).split(",")


def built(page):
    return os.path.join(BUILD, "man", page)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def rendered(path):
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    return subprocess.run(["man", "--warnings", "-l", path], env=env,
                          capture_output=True, text=True, timeout=60)


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        for page in PAGES:
            sections = SECTIONS.get(page, ("NAME", "SYNOPSIS", "DESCRIPTION"))
            with self.subTest(page=page):
                result = rendered(built(page))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                lines = result.stdout.splitlines()
                self.assertLessEqual(max(len(line) for line in lines), 80)
                for section in sections:
                    self.assertIn(section, lines)
                checked = subprocess.run(["groff", "-ww", "-man", "-z", built(page)],
                                         capture_output=True, text=True, timeout=60)
                self.assertEqual((checked.returncode, checked.stderr), (0, ""))

    def test_version_and_date_come_from_the_build(self):
        with open(os.path.join(SOURCE, "NEWS"), encoding="utf-8") as f:
            date = re.match(r"hedra-server \S+ \((\S+)\)", f.readline()).group(1)
        for page in PAGES:
            with self.subTest(page=page):
                program = page[:-2]
                first = read(built(page)).splitlines()[0]
                self.assertEqual(first, f'.TH {program.upper()} 1 "{date}" "{program} {VERSION}" '
                                        '"User Commands"')
                self.assertNotIn("@", read(built(page)), "every placeholder is filled in")
                self.assertNotIn(VERSION, read(os.path.join(SOURCE, page)),
                                    "no version written into the source page")

    def test_console_texts_are_the_servers(self):
        page = read(built("hedra-server.1"))
        sources = ""
        for directory in ("app", "host", "serve", "files", "dos", "posix"):
            for name in sorted(os.listdir(os.path.join(SOURCE, directory))):
                if name.endswith((".cpp", ".h")) and not name.endswith("_test.cpp"):
                    sources += read(os.path.join(SOURCE, directory, name))
        for name in ("main.cpp",):
            sources += read(os.path.join(SOURCE, name))
        texts = ["Hedra server started.", "Hedra server halted. Syncing...",
                 "Exceeded 128 directory. Skip this file", "not enough disk. Skip this file",
                 "read error. Skip this file", "disk full. Skip this file", "damaged chain, ",
                 "The disk is kept; Ctrl-D writes back. Retrying every second...",
                 "Bytes that are no request are arriving: is the line speed the handheld's?",
                 "; check it with stty (on Windows: mode).", "since the link was opened: the handheld's line speed",
                 "as the link: ", "Still retrying; Ctrl-D writes back.",
                 "file server for the Hedra handheld, version ", "/dev/ttyS0", "HEDRA_AUX", ", written to ",
                 "files saved by the handheld cannot be written back", "cannot write into the current directory",
                 "no file descriptor left for write-back", " on the disk; the handheld can open only "]
        flat = re.sub(r"\s+", " ", page.replace("\\-", "-").replace("\\fI", "").replace("\\fP", ""))
        self.assertIn(f"version {VERSION} >>>", flat)
        for text in texts:
            with self.subTest(text=text):
                self.assertIn(text, flat)
                self.assertIn(text, sources)


if __name__ == "__main__":
    unittest.main()
