"""make deb runs this on the packages it built in HEDRA_DEB_DIR: the binary
package was built with Debian's default build flags and its tests passed,
holds what cmake --install installs (man pages and changelog compressed, the
copyright file added), states its dependencies and runs when unpacked; the
source package holds the sources alone; lintian finds no error and no
warning in either."""

import glob
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from harness import SOURCE, VERSION

DEB_DIR = os.environ.get("HEDRA_DEB_DIR", os.path.join(SOURCE, "build-deb"))
DEFAULT_MAINTAINER = "The Hedra server authors <hedra-server@users.noreply.example>"
DOC = "usr/share/doc/hedra-server"


def architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def lintian_tags(path):
    result = subprocess.run(["lintian", "--info", "--display-info", "--display-experimental", path],
                            capture_output=True, text=True, timeout=600)
    return [line for line in result.stdout.splitlines() if re.match(r"[EWIXPO]: ", line)]


@unittest.skipUnless(os.path.isdir(DEB_DIR), f"no packages in {DEB_DIR}: make deb builds them and runs this")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = os.path.join(DEB_DIR, f"hedra-server_{VERSION}_{architecture()}.deb")
        cls.dsc = os.path.join(DEB_DIR, f"hedra-server_{VERSION}.dsc")
        trees = glob.glob(os.path.join(DEB_DIR, "hedra-server-*", "obj-*"))
        cls.build = trees[0] if trees else None
        tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(tmp.cleanup)
        cls.tmp = tmp.name

    def test_built_with_debian_flags_and_tested(self):
        self.assertTrue(os.path.isfile(self.deb), os.listdir(DEB_DIR))
        if "nocheck" not in os.environ.get("DEB_BUILD_OPTIONS", ""):
            with open(os.path.join(DEB_DIR, "build.log")) as f:
                self.assertRegex(f.read(), r"\n100% tests passed, 0 tests failed out of \d+\n")
        with open(os.path.join(self.build, "CMakeCache.txt")) as f:
            cache = f.read()
        self.assertIn("-ffile-prefix-map=", cache)
        self.assertIn("-D_FORTIFY_SOURCE=2", cache)

    def test_control_data(self):
        info = subprocess.run(["dpkg-deb", "-f", self.deb], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"^(\S+): (.*)$", info, re.M))
        self.assertEqual((fields["Package"], fields["Version"], fields["Section"], fields["Priority"]),
                         ("hedra-server", VERSION, "utils", "optional"))
        self.assertEqual(fields["Maintainer"], os.environ.get("HEDRA_MAINTAINER") or DEFAULT_MAINTAINER)
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertEqual(depends, {"python3", "mtools", "libc6", "libgcc-s1", "libstdc++6"})

    def test_holds_the_install_and_runs_unpacked(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        files = {line.split()[-1].lstrip("./") for line in listing if not line.startswith("d")}
        self.assertEqual(files, self.installed() | {f"{DOC}/copyright", f"{DOC}/changelog.gz"})
        self.assertLessEqual({"usr/bin/hedra-server", "usr/bin/hedra-recover", "usr/bin/hedra-client",
                              "usr/share/man/man1/hedra-client.1.gz", f"{DOC}/README.md"}, files)
        self.assertTrue(all(" root/root " in line for line in listing))
        root = os.path.join(self.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
        with open(os.path.join(root, "usr/bin/hedra-client")) as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
        for program in ("hedra-server", "hedra-recover", "hedra-client"):
            with self.subTest(program=program):
                result = subprocess.run([os.path.join(root, "usr/bin", program), "--version"],
                                        capture_output=True, text=True, timeout=30)
                self.assertEqual((result.returncode, result.stdout), (0, f"{program} {VERSION}\n"))
        page = subprocess.run(["man", "--warnings", "-l", os.path.join(root, "usr/share/man/man1/hedra-client.1.gz")],
                              env=dict(os.environ, MANWIDTH="80"), capture_output=True, text=True, timeout=60)
        self.assertEqual((page.returncode, page.stderr), (0, ""))

    def installed(self):
        """What cmake --install puts under /usr, as the package names it."""
        prefix = os.path.join(self.tmp, "install", "usr")
        subprocess.run(["cmake", "--install", self.build, "--prefix", prefix], check=True,
                       capture_output=True, timeout=60)
        found = set()
        for top, _, names in os.walk(prefix):
            for name in names:
                path = os.path.relpath(os.path.join(top, name), os.path.dirname(prefix))
                found.add(path + ".gz" if path.startswith("usr/share/man/") else path)
        return found

    def test_source_package_holds_the_sources_alone(self):
        self.assertTrue(os.path.isfile(self.dsc), os.listdir(DEB_DIR))
        tarball, = glob.glob(os.path.join(DEB_DIR, f"hedra-server_{VERSION}.tar.*"))
        with tarfile.open(tarball) as tar:
            names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
        self.assertLessEqual({"CMakeLists.txt", "debian/rules", "debian/control", "NEWS", "main.cpp"}, names)
        self.assertEqual([n for n in names if re.match(r"(\.git|build[^/]*|obj-[^/]*)(/|$)", n)], [])

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed (make deb installs it)")
    def test_lintian_finds_no_error_and_no_warning(self):
        for path in (self.deb, self.dsc):
            with self.subTest(package=os.path.basename(path)):
                tags = lintian_tags(path)
                print(f"\nlintian {os.path.basename(path)}:\n" + "\n".join(tags))
                self.assertEqual([t for t in tags if t[0] in "EW"], [])


if __name__ == "__main__":
    unittest.main()
