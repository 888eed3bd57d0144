"""The system console is never taken as the link: a terminal the kernel
writes its console to is refused before it is opened, at start (also as the
default link, HEDRA_AUX unset) and when a dropped link's name leads to it
afterwards; an empty HEDRA_AUX is an error, not the default. Every run is
made under the guard that refuses each open of this machine's /dev/ttyS*
(its first is this machine's system console) and records the attempt."""

import os
import subprocess
import unittest

from harness import LOST, SERVER, ServerTest, serial_guard, without_port_list
from hedra_testing import open_pty

CONSOLE = "/dev/ttyS0"
REFUSED = "\nNot taking {} as the link: {}. Still retrying; Ctrl-D writes back.\n"
DEFAULT_NOTE = "hedra-server: HEDRA_AUX names the link; /dev/ttyS0 is only its default\n"


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


def is_console(name):
    consoles = [line.split()[0] for line in read("/proc/consoles").splitlines() if line.strip()]
    attribute = f"/sys/class/tty/{name}/console"
    return name in consoles or (os.path.exists(attribute) and read(attribute).strip() == "Y")


def console_reason(name):
    """Why the server refuses the console `name`, with the console= words of
    the kernel's command line that name it (all of them if none does)."""
    words = read("/proc/cmdline").split()
    words = [w for w in (words[:words.index("--")] if "--" in words else words) if w.startswith("console=")]
    naming = [w for w in words if w[len("console="):].split(",")[0] == name] or words
    said = " ".join(naming) + " on the kernel's command line; " if naming else ""
    return f"it is the system console ({said}its messages would reach the handheld)"


class SystemConsole(ServerTest):
    def setUp(self):
        super().setUp()
        self.log = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(self.log) and os.unlink(self.log))
        self.guard = serial_guard(self.log)
        if self.guard is None:
            self.skipTest("needs strace to guard the serial ports")

    def attempts(self):
        return read(self.log) if os.path.exists(self.log) else ""

    def guarded_start(self, aux):
        """The server under the guard with HEDRA_AUX `aux` (None: unset):
        (status, standard error)."""
        # LeakSanitizer cannot run under strace's ptrace.
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        env.pop("HEDRA_AUX", None)
        if aux is not None:
            env["HEDRA_AUX"] = aux
        result = subprocess.run([*self.guard, SERVER], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                cwd=self.dir, timeout=60)
        return result.returncode, result.stderr.decode("latin-1")

    def test_the_default_link_is_never_the_console_and_says_it_is_only_the_default(self):
        status, err = self.guarded_start(None)
        self.assertEqual(status, 1)
        if not is_console("ttyS0"):
            self.skipTest("ttyS0 is not this machine's system console")
        self.assertEqual(self.attempts(), "", "an open of a serial port was attempted")
        self.assertEqual(without_port_list(err), f"hedra-server: not taking {CONSOLE} as the link: "
                                                 f"{console_reason('ttyS0')}\n" + DEFAULT_NOTE)

    def test_an_empty_link_name_is_an_error_that_names_the_variable(self):
        status, err = self.guarded_start("")
        self.assertEqual(status, 1)
        self.assertEqual(self.attempts(), "", "an open of a serial port was attempted")
        self.assertEqual(without_port_list(err), "hedra-server: HEDRA_AUX is set but empty; it names the link "
                                                 "(for example HEDRA_AUX=/dev/ttyUSB0)\n")

    def test_a_dropped_link_whose_name_leads_to_the_console_is_refused_unopened(self):
        if not is_console("ttyS0"):
            self.skipTest("ttyS0 is not this machine's system console")
        master, path = open_pty()
        link = os.path.join(self.dir, "hedra-pc")
        os.symlink(path, link)
        s = self.server(link_path=link, wrapper=self.guard, env={"ASAN_OPTIONS": "detect_leaks=0"})
        s.link = master
        s.wait_started()
        os.close(s.link)
        s.link = None
        s.wait_console(LOST)
        # What a wine prefix's com1 or a careless script does: the name now
        # leads to the machine's first serial port.
        os.unlink(link)
        os.symlink(CONSOLE, link)
        s.wait_console(REFUSED.format(link, console_reason("ttyS0")))
        s.type(b"\x04")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.attempts(), "", "an open of a serial port was attempted")


if __name__ == "__main__":
    unittest.main()
