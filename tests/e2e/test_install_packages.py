"""dev/install-packages (make deps) on a busy or unprivileged machine:
it waits for the package manager's lock instead of failing at once, and
without root or sudo it says that it needs root. apt-get and dpkg-query are
stand-ins here; nothing is installed."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import SOURCE, copy_for_another_user

SCRIPT = os.path.join(SOURCE, "dev", "install-packages")
# Not root: nobody, when the tests run as root; else the user running them.
NOT_ROOT = [shutil.which("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups"] if os.geteuid() == 0 else []
TOOLS = ("sh", "grep", "id", "date", "mktemp", "tee", "cat", "rm", "sleep", "env", "echo")

# apt-get that finds the lock held for its first LOCKED calls, and logs each call.
FAKE_APT = """#!/bin/sh
n=$(cat "$STATE/calls" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$STATE/calls"
echo "$@" >> "$STATE/log"
if [ "$n" -le "$LOCKED" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
echo "apt-get $1 done"
"""


class InstallPackages(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.chmod(self.dir, 0o755)
        self.bin = os.path.join(self.dir, "bin")
        os.mkdir(self.bin)
        for tool in TOOLS:                    # no sudo among them
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.fake("dpkg-query", "#!/bin/sh\nexit 1\n")   # every package is missing
        self.fake("apt-get", FAKE_APT)
        if os.geteuid() != 0:
            # An ordinary user's runs go through sudo: one that runs the
            # command as it is, so that only the stand-ins are run.
            self.fake("sudo", '#!/bin/sh\nexec "$@"\n')
        self.script, = copy_for_another_user(self, SCRIPT)  # some runs are nobody's

    def fake(self, name, text):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)

    def run_script(self, locked, user=(), **env):
        environment = {"PATH": self.bin, "STATE": self.dir, "LOCKED": str(locked),
                       "HEDRA_APT_RETRY": "0.05", **env}
        return subprocess.run([*user, self.script, "pkg-one", "pkg-two"], env=environment,
                              capture_output=True, text=True, timeout=60)

    def calls(self):
        with open(os.path.join(self.dir, "log")) as f:
            return f.read().splitlines()

    def test_waits_for_a_held_lock(self):
        result = self.run_script(locked=2)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count("holds the package manager's lock; waiting"), 2)
        calls = self.calls()
        self.assertEqual([c.split()[-2:] for c in calls[:3]], [["update", "-q"]] * 3)
        self.assertEqual(len(calls), 4)
        self.assertIn("install -y -q --no-install-recommends pkg-one pkg-two", calls[3])
        self.assertTrue(all(c.startswith("-o DPkg::Lock::Timeout=300 ") for c in calls), calls)

    def test_gives_up_after_the_wait(self):
        result = self.run_script(locked=100, HEDRA_APT_WAIT="0")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("still held after 0 s", result.stderr)
        self.assertEqual(len(self.calls()), 1)

    def test_other_failures_are_not_retried(self):
        self.fake("apt-get", "#!/bin/sh\necho \"$@\" >> \"$STATE/log\"\necho 'E: no network' >&2\nexit 100\n")
        result = self.run_script(locked=0)
        self.assertEqual(result.returncode, 100)
        self.assertEqual(len(self.calls()), 1)

    def test_without_root_or_sudo_it_says_it_needs_root(self):
        if os.path.exists(os.path.join(self.bin, "sudo")):
            os.unlink(os.path.join(self.bin, "sudo"))
        result = self.run_script(locked=0, user=NOT_ROOT)
        self.assertEqual(result.returncode, 1)
        self.assertIn("installing the Debian packages pkg-one pkg-two needs root", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "log")), "apt-get was not run")

    def test_nothing_missing_does_nothing(self):
        self.fake("dpkg-query", "#!/bin/sh\necho 'install ok installed'\n")
        result = self.run_script(locked=0, user=NOT_ROOT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))


if __name__ == "__main__":
    unittest.main()
