"""The operating system is reached only from the host folders.

Every header of an operating system (unistd.h, termios.h, sys/..., windows.h
and the like) may be included only by files in posix/ or win32/; everything
else is portable C++ and includes only the standard library, GoogleTest and
the project's own headers. The benchmark's responder (bench/) is a POSIX
tool of its own, and the Windows tests' pipe relay (tests/windows/) a
Windows one; neither is part of the programs, and neither is held to this.
"""

import os
import re
import unittest

SOURCE = os.environ.get("HEDRA_SOURCE", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
HOST_FOLDERS = ("posix", "win32")
NOT_CHECKED = ("bench", ".git", os.path.join("tests", "windows")) + tuple(
    d for d in os.listdir(SOURCE) if d.startswith("build"))

# The C headers of ISO C that portable code may use; signal.h and setjmp.h
# are left out: outside a host folder they only ever stand for POSIX.
ISO_C = {"assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h",
         "stdarg.h", "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h",
         "wchar.h", "wctype.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)


def is_portable(header):
    """Whether `header` (as written between < and >) is the standard
    library's, GoogleTest's or the fuzzer's: anything else is the system's."""
    if "/" not in header and "." not in header:
        return True  # <string>, <vector>, <cstdio>: the C++ library
    return header in ISO_C or header.startswith(("gtest/", "gmock/", "fuzzer/"))


def system_includes():
    """(path, header) for every system header included outside the host folders."""
    found = []
    for root, dirs, files in os.walk(SOURCE):
        rel = os.path.relpath(root, SOURCE)
        top = rel.split(os.sep)[0]
        if top in HOST_FOLDERS + NOT_CHECKED or rel in NOT_CHECKED:
            dirs[:] = []
            continue
        for name in files:
            if name.endswith((".h", ".cpp", ".h.in")):
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for header in INCLUDE.findall(f.read()):
                        if not is_portable(header):
                            found.append((os.path.relpath(path, SOURCE), header))
    return found


class OsHeaders(unittest.TestCase):
    def test_the_rule_tells_system_headers_from_portable_ones(self):
        for header in ("unistd.h", "fcntl.h", "termios.h", "poll.h", "sys/stat.h", "sys/ioctl.h", "dirent.h",
                       "signal.h", "fnmatch.h", "windows.h", "io.h", "direct.h", "winsock2.h"):
            with self.subTest(header=header):
                self.assertFalse(is_portable(header))
        for header in ("string", "cstdio", "stdio.h", "stdint.h", "gtest/gtest.h"):
            with self.subTest(header=header):
                self.assertTrue(is_portable(header))

    def test_only_the_host_folders_include_the_system(self):
        self.assertEqual(system_includes(), [])

    def test_the_host_folders_are_there(self):
        for folder in HOST_FOLDERS:
            self.assertTrue(any(n.endswith(".cpp") for n in os.listdir(os.path.join(SOURCE, folder))), folder)


if __name__ == "__main__":
    unittest.main()
