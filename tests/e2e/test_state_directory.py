"""The state directory, where a server keeps its disk when its current
directory cannot hold it: reached only through directories and symbolic
links that no other user can change, and found again by hedra-recover."""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import unittest

from harness import NOBODY, RECOVER, needs_root, saved_file
from hedra_testing import Server


def shared_directory(test, mode=0o777):
    """A new directory of root's with `mode`, removed when `test` ends."""
    directory = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, directory)
    os.chmod(directory, mode)
    return directory


@needs_root
class StateDirectoryOthersCouldChange(unittest.TestCase):
    """A directory or a symbolic link of another user (nobody) on the way to
    the state directory could move the kept disks away after a crash, or
    point the name elsewhere: the disk is not kept there."""

    def test_refused_with_the_reason(self):
        theirs = shared_directory(self, 0o755)
        os.chown(theirs, 65534, 65534)
        sticky = shared_directory(self, 0o1777)
        mine = shared_directory(self, 0o700)
        link = os.path.join(sticky, "state")
        subprocess.run([*NOBODY, "ln", "-s", mine, link], cwd="/", check=True)
        cases = {
            "in their directory": (os.path.join(theirs, "state"), f"other users can change {theirs}"),
            "through their link": (link, f"the symbolic link {link} belongs to another user"),
        }
        cwd = shared_directory(self)  # anyone may change it: the disk would go to the state directory
        for case, (state_home, why) in cases.items():
            with self.subTest(case=case):
                s = Server((), cwd=cwd, env={"XDG_STATE_HOME": state_home})
                self.addCleanup(s.close)
                s.wait_started()
                s.halt()
                self.assertEqual(s.wait(), 0)
                self.assertEqual(s.stderr, "hedra-server: cannot keep the disk: the current directory is writable by "
                                           f"other users (mode 0777), and {state_home}/hedra-server: {why}; serving "
                                           "without it\n")
                self.assertEqual(os.listdir(theirs), [], "nothing made in their directory")
                self.assertEqual(os.listdir(mine), [], "nor where their link points")
                self.assertEqual(os.listdir(cwd), [])


class LongDirectory(unittest.TestCase):
    """A directory too long for the disk's name is cut short there and ends in
    a hash; hedra-recover in that directory still knows the disk as its own."""

    def test_recovered_where_it_came_from(self):
        base = shared_directory(self, 0o700)
        cwd = os.path.join(base, "d" * 100, "e" * 100, "f" * 100)
        os.makedirs(cwd)
        os.chmod(cwd, 0o777)  # anyone may change it: the disk goes to the state directory
        s = Server((), cwd=cwd)
        self.addCleanup(s.close)
        s.wait_started()
        content = saved_file(s, size=200)
        s.signal(signal.SIGKILL)
        s.wait()
        self.assertRegex(s.stderr, r"the disk is kept in \S+~[0-9a-f]{16}\.disk\n$", "a name cut short")
        r = subprocess.run([RECOVER], cwd=cwd, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        with open(os.path.join(cwd, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)


@needs_root
@unittest.skipUnless(shutil.which("unshare"), "needs unshare to give root a home of the test's own")
class RootRunWithAnotherUsersHome(unittest.TestCase):
    """sudo keeps the user's HOME: a server run as root then keeps its disk in
    root's own home, and makes nothing in the user's, where root's
    directories would keep the user's own server from keeping its disk."""

    def test_root_keeps_its_disk_in_its_own_home(self):
        their_home = shared_directory(self, 0o755)
        os.chown(their_home, 65534, 65534)
        root_home = pwd.getpwuid(0).pw_dir
        # Root's home is a directory of the test's, put over the real one in
        # a mount namespace of the program's own.
        own_home = shared_directory(self, 0o700)
        as_root = ["unshare", "-m", "sh", "-c", 'mount --make-rprivate / && mount --bind "$0" "$1" && shift && exec "$@"',
                   own_home, root_home]
        env = {"HOME": their_home, "XDG_STATE_HOME": ""}
        cwd = shared_directory(self)
        s = Server((), cwd=cwd, env=env, wrapper=as_root)
        self.addCleanup(s.close)
        s.wait_started()
        content = saved_file(s, size=200)
        s.signal(signal.SIGKILL)
        s.wait()
        state = os.path.join(root_home, ".local", "state", "hedra-server")
        self.assertRegex(s.stderr, r"^hedra-server: the current directory is writable by other users \(mode 0777\); "
                                   rf"the disk is kept in {state}/\S+@\S+\.disk\n$")
        self.assertEqual(os.listdir(their_home), [], "nothing made in the user's home")
        self.assertEqual(len(glob.glob(os.path.join(own_home, ".local", "state", "hedra-server", "*.disk"))), 1)

        r = subprocess.run([*as_root, RECOVER], cwd=cwd, env={**os.environ, **env}, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r)
        with open(os.path.join(cwd, "SAVED.TXT"), "rb") as f:
            self.assertEqual(f.read(), content)
        self.assertEqual(os.listdir(their_home), [])


if __name__ == "__main__":
    unittest.main()
