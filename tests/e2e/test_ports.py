"""The serial ports present, found without opening any: hedra-server
--ports prints them, and a server whose link cannot be opened names them
after the reason. Each run is made under a guard that refuses every open of
this machine's /dev/ttyS* (the first is its system console) before it is
made and records the attempt: none may be attempted."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import PORT_LIST, SERVER, serial_guard

ABSENT = "/dev/nonexistent-hedra"


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def ports_in_sysfs():
    """{device: whether the system console writes to it} of the ports that
    this machine's sysfs shows with real hardware: a tty with a device and
    a driver, and, for a serial core port, a type other than 0."""
    consoles = {line.split()[0] for line in read("/proc/consoles").splitlines() if line.strip()}
    found = {}
    for tty in glob.glob("/sys/class/tty/*"):
        name = os.path.basename(tty)
        if not os.path.exists(os.path.join(tty, "device", "driver")):
            continue
        kind = os.path.join(tty, "type")
        if os.path.exists(kind) and read(kind).strip() == "0":
            continue
        console = os.path.join(tty, "console")
        found["/dev/" + name] = name in consoles or (os.path.exists(console) and read(console).strip() == "Y")
    return found


class Ports(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.log = os.path.join(self.dir, "opens.strace")
        self.guard = serial_guard(self.log)
        if self.guard is None:
            self.skipTest("needs strace to guard the serial ports")

    def guarded(self, *args):
        """The server under the guard, its link a device that does not exist;
        no open of a serial port may have been attempted."""
        # LeakSanitizer cannot run under strace's ptrace.
        env = dict(os.environ, HEDRA_AUX=ABSENT, ASAN_OPTIONS="detect_leaks=0")
        result = subprocess.run([*self.guard, SERVER, *args], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, cwd=self.dir, timeout=60)
        self.assertEqual(read(self.log), "", "an open of a serial port was attempted")
        return result.returncode, result.stdout.decode("latin-1"), result.stderr.decode("latin-1")

    def test_the_guard_refuses_an_open_and_records_it(self):
        probe = os.path.join(self.dir, "probe")
        open(probe, "w").close()
        result = subprocess.run([*serial_guard(self.log, [probe]), sys.executable, "-c", f"open({probe!r})"],
                                capture_output=True, text=True, timeout=60)
        self.assertIn("PermissionError", result.stderr)
        self.assertIn("INJECTED", read(self.log))

    def test_ports_option_lists_what_sysfs_shows(self):
        status, out, err = self.guarded("--ports")
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, PORT_LIST)
        lines = [] if "no serial port present" in out else out.splitlines()[1:]
        listed = {line.split()[0]: line.endswith("  the system console") for line in lines}
        self.assertEqual(listed, ports_in_sysfs())

    def test_a_link_that_cannot_be_opened_is_followed_by_the_list(self):
        listed = self.guarded("--ports")[1]
        self.assertEqual(self.guarded(), (1, "", f"hedra-server: cannot open link device {ABSENT}: "
                                              "No such file or directory\n" + listed))


if __name__ == "__main__":
    unittest.main()
