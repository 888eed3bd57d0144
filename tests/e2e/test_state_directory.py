"""The state directory, where a server keeps its disk when its current
directory cannot hold it: reached only through directories and symbolic
links that no other user can change, and found again by hedra-recover."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import NOBODY, needs_root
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


if __name__ == "__main__":
    unittest.main()
