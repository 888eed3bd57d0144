"""make deb: the Debian package builds with Debian's default build flags
(its unit tests pass under them), states its dependencies, holds what it
should, runs when unpacked, and lintian finds no error in it."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import SOURCE, VERSION

COMMANDS = os.environ.get("HEDRA_COMMANDS", "hedra-server,hedra-client").split(",")
PAGES = os.environ.get("HEDRA_PAGES", "hedra-server.1,hedra-client.1").split(",")
CONTENTS = ({f"usr/bin/{c}" for c in COMMANDS} | {f"usr/share/man/man1/{p}.gz" for p in PAGES}
            | {f"usr/share/doc/hedra-server/{d}"
               for d in ("README.md", "NEWS", "LICENSE", "copyright", "changelog.gz")})


@unittest.skipUnless(shutil.which("dpkg-buildflags") and shutil.which("dpkg-deb"),
                     "needs dpkg-dev (make deps installs it)")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name
        build = os.path.join(cls.tmp, "build")
        # The end-to-end tests run against the usual build; here the unit
        # tests, whose golden files -ffile-prefix-map would hide from __FILE__.
        cls.make = subprocess.run(["make", "-C", SOURCE, "deb", f"DEB_BUILD={build}", "JOBS=4",
                                   "DEB_CTEST=-LE e2e"], capture_output=True, text=True, timeout=900)
        debs = [n for n in os.listdir(build) if n.endswith(".deb")] if os.path.isdir(build) else []
        cls.deb = os.path.join(build, debs[0]) if debs else None
        cls.build = build

    def setUp(self):
        self.assertEqual(self.make.returncode, 0, self.make.stdout[-3000:] + self.make.stderr[-3000:])

    def test_built_with_debian_flags_and_tested(self):
        self.assertRegex(self.make.stdout, r"100% tests passed, 0 tests failed out of \d+")
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertIn("-ffile-prefix-map=", cache)
        self.assertIn("-D_FORTIFY_SOURCE=2", cache)
        self.assertEqual(os.path.basename(self.deb), f"hedra-server_{VERSION}_"
                         f"{subprocess.run(['dpkg', '--print-architecture'], capture_output=True, text=True).stdout.strip()}.deb")

    def test_control_data(self):
        info = subprocess.run(["dpkg-deb", "-f", self.deb], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"^(\S+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "hedra-server")
        self.assertEqual(fields["Version"], VERSION)
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertLessEqual({"python3", "mtools", "libc6", "libstdc++6"}, depends)

    def test_contents_and_unpacked_programs(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        files = {line.split()[-1].lstrip("./") for line in listing if not line.startswith("d")}
        self.assertEqual(files, CONTENTS)
        self.assertTrue(all(" root/root " in line for line in listing))
        root = os.path.join(self.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        with open(os.path.join(root, "usr/bin/hedra-client")) as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
        for program in ("hedra-server", "hedra-client"):
            with self.subTest(program=program):
                result = subprocess.run([os.path.join(root, "usr/bin", program), "--version"],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout), (0, f"{program} {VERSION}\n"))
        page = subprocess.run(["man", "--warnings", "-l", os.path.join(root, "usr/share/man/man1/hedra-client.1.gz")],
                              env=dict(os.environ, MANWIDTH="80"), capture_output=True, text=True, timeout=60)
        self.assertEqual((page.returncode, page.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--info", "--display-info", self.deb],
                                capture_output=True, text=True, timeout=300)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIXPO]: ", line)]
        print("\nlintian:\n" + "\n".join(tags))
        self.assertEqual([t for t in tags if t.startswith("E: ")], [])
        self.assertNotIn("E: ", result.stdout)


if __name__ == "__main__":
    unittest.main()
