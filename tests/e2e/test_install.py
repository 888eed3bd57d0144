"""cmake --install into a temporary prefix: the programs, a man page for
each and the documents land where GNUInstallDirs puts them, and the
installed programs, away from the source tree, serve and play a session.
Without its tests (-DBUILD_TESTING=OFF) the project needs neither
GoogleTest nor Python to build and install the programs."""

import filecmp
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD, SOURCE, VERSION
from hedra_testing import HALTED, Server

COMMANDS = os.environ.get("HEDRA_COMMANDS", "hedra-server,hedra-client").split(",")
PAGES = os.environ.get("HEDRA_PAGES", "hedra-server.1,hedra-client.1").split(",")
EXPECTED = ({f"bin/{c}" for c in COMMANDS} | {f"share/man/man1/{p}" for p in PAGES}
            | {f"share/doc/hedra-server/{d}" for d in ("README.md", "NEWS", "LICENSE")})


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name
        cls.prefix = os.path.join(cls.tmp, "prefix")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix],
                       check=True, capture_output=True, timeout=60)

    def path(self, relative):
        return os.path.join(self.prefix, relative)

    def test_layout(self):
        found = set()
        for top, _, names in os.walk(self.prefix):
            found |= {os.path.relpath(os.path.join(top, n), self.prefix) for n in names}
        self.assertEqual(found, EXPECTED)
        for command in COMMANDS:
            self.assertEqual(os.stat(self.path(f"bin/{command}")).st_mode & 0o777, 0o755)
        for doc in ("README.md", "NEWS", "LICENSE"):
            self.assertTrue(filecmp.cmp(self.path(f"share/doc/hedra-server/{doc}"),
                                        os.path.join(SOURCE, doc), shallow=False))
        with open(os.path.join(SOURCE, "LICENSE")) as f:
            licence = f.read()
        self.assertIn("MIT License", licence)
        self.assertIn("Copyright (c) The Hedra server authors", licence)

    def test_versions_and_man_pages(self):
        env = dict(os.environ, MANPATH=self.path("share/man"), MANWIDTH="80", LC_ALL="C.UTF-8")
        for program in ("hedra-server", "hedra-client"):
            with self.subTest(program=program):
                version = subprocess.run([self.path(f"bin/{program}"), "--version"],
                                         capture_output=True, text=True, timeout=30)
                self.assertEqual((version.returncode, version.stdout), (0, f"{program} {VERSION}\n"))
                page = subprocess.run(["man", "--warnings", program], env=env,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((page.returncode, page.stderr), (0, ""))
                self.assertIn(f"{program} {VERSION}", page.stdout)

    def test_installed_client_is_one_file(self):
        with open(self.path("bin/hedra-client"), encoding="utf-8") as f:
            text = f.read()
        self.assertIsNone(re.search(r"^\s*(from|import) hedra_(protocol|testing)", text, re.M))
        self.assertIn("\nclass Link:", text, "the protocol module is inside")
        for runner in ("\nclass Server", "\nclass VolumeBuilder", "\ndef open_pty("):
            self.assertNotIn(runner, text, "the server runner of the tests stays out")
        self.assertNotIn(SOURCE, text)
        self.assertTrue(text.startswith("#!"))

    def test_tools_holds_only_what_is_installed(self):
        # The client and the protocol module that its installed copy carries;
        # the tests' server runner and the developers' scripts live elsewhere.
        tools = sorted(n for n in os.listdir(os.path.join(SOURCE, "tools")) if n != "__pycache__")
        self.assertEqual(tools, ["hedra-client", "hedra_protocol.py"])

    def test_installed_programs_play_a_session(self):
        # Copies in a directory of their own: nothing of the source tree helps.
        alone = os.path.join(self.tmp, "alone")
        work = os.path.join(self.tmp, "work")
        for d in (alone, work):
            os.mkdir(d)
        for program in ("hedra-server", "hedra-client"):
            shutil.copy2(self.path(f"bin/{program}"), alone)
        client = os.path.join(alone, "hedra-client")
        with open(os.path.join(work, "notes.txt"), "wb") as f:
            f.write(b"lent to the handheld\n")
        with open(os.path.join(work, "report.txt"), "wb") as f:
            f.write(b"saved by the handheld\n")
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "HEDRA_SOURCE")}
        s = Server(["notes.txt"], cwd=work, program=os.path.join(alone, "hedra-server"), env=env)
        self.addCleanup(s.close)
        s.wait_started()

        def run(*args):
            result = subprocess.run([client, "--link", f"/dev/fd/{s.link}", *args], pass_fds=(s.link,),
                                    capture_output=True, cwd=alone, env=env, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout

        self.assertIn(b"NOTES.TXT", run("ls"))
        self.assertEqual(run("get", "NOTES.TXT", "-"), b"lent to the handheld\n")
        run("put", os.path.join(work, "report.txt"), "REPORT.TXT")
        run("halt")
        self.assertEqual(s.wait(), 0)
        self.assertIn(HALTED + 'Writing "REPORT.TXT" ... done\ndone.\n', s.console_text())
        with open(os.path.join(work, "REPORT.TXT"), "rb") as f:
            self.assertEqual(f.read(), b"saved by the handheld\n")


class WithoutTests(unittest.TestCase):
    def test_configures_without_googletest_or_python(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A package marked disabled that is looked for as REQUIRED fails the configure.
            result = subprocess.run(["cmake", "-S", SOURCE, "-B", tmp, "-DBUILD_TESTING=OFF",
                                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                     "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            targets = subprocess.run(["cmake", "--build", tmp, "--target", "help"], capture_output=True,
                                     text=True, check=True, timeout=60).stdout.split()
        self.assertLessEqual({"hedra-server", "hedra-recover", "install"}, set(targets))
        self.assertEqual([t for t in targets if t.endswith("_tests")], [])


if __name__ == "__main__":
    unittest.main()
