"""What the server tells of the link so that a link that does nothing has
its cause named: the USB adapter behind it and a latency timer that stays
high, the link's speed and format in the hint for bytes that are no request,
and a terminal left exclusive by a server that was killed."""

import os
import shutil
import signal
import unittest

from harness import SERVER, SERVER_AS_NOBODY, ServerTest, copy_for_another_user, needs_root, sanitized, \
    without_port_list
from hedra_testing import open_pty, set_speed

USB_PORT = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0"


def fake_sysfs(root, number, latency):
    """A /sys under `root` in which the character device `number` (the
    test's pseudo-terminal, "136:5") is an FTDI adapter's ttyUSB0 whose
    latency timer reads `latency`, as Linux's sysfs lays it out."""
    def link(path, target):
        at = root + path
        os.makedirs(os.path.dirname(at), exist_ok=True)
        os.symlink(os.path.relpath(root + target, os.path.dirname(at)), at)

    def attribute(path, value):
        os.makedirs(os.path.dirname(root + path), exist_ok=True)
        with open(root + path, "w") as f:
            f.write(value + "\n")

    usb = os.path.dirname(os.path.dirname(USB_PORT))
    tty = USB_PORT + "/tty/ttyUSB0"
    for name, value in (("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                        ("product", "FT232R USB UART")):
        attribute(f"{usb}/{name}", value)
    attribute(f"{USB_PORT}/latency_timer", str(latency))
    attribute(f"{tty}/dev", number)
    link(f"{tty}/device", USB_PORT)
    link(f"{USB_PORT}/driver", "/bus/usb-serial/drivers/ftdi_sio")
    link(f"{os.path.dirname(USB_PORT)}/driver", "/bus/usb/drivers/ftdi_sio")
    link("/class/tty/ttyUSB0", tty)
    link(f"/dev/char/{number}", tty)


def in_fake_sysfs(root):
    """The wrapper that runs a program with `root` mounted as its /sys, in a
    mount namespace of its own: nothing else sees it."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", 'mount --bind "$0" /sys && exec "$@"',
            root]


class Adapter(ServerTest):
    @needs_root
    def test_the_link_line_names_the_adapter_behind_a_lasting_name(self):
        if not shutil.which("unshare"):
            self.skipTest("needs unshare to give the server a /sys of its own")
        for latency in (1, 16):
            with self.subTest(latency=latency):
                master, path = open_pty()
                set_speed(master, 9600)  # the kernel's speed for a fresh adapter
                number = f"{os.major(os.stat(path).st_rdev)}:{os.minor(os.stat(path).st_rdev)}"
                root = os.path.join(self.dir, f"sys-{latency}")
                fake_sysfs(root, number, latency)
                # What udev makes: a lasting name that leads to the device.
                by_id = os.path.join(self.dir, f"usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0-{latency}")
                os.symlink(path, by_id)
                s = self.server(link_path=by_id, wrapper=in_fake_sysfs(root))
                s.link = master
                s.wait_started()
                s.halt()
                self.assertEqual(s.wait(), 0, s.stderr)
                self.assertEqual(s.link_line, f"hedra-server: link {by_id} (FTDI FT232R USB UART 0403:6001, latency "
                                              f"{latency} ms): 9600 baud, 8 data bits, no parity, 1 stop bit, "
                                              "no hardware flow control\n")
                # A pseudo-terminal takes no low-latency mode: the timer stays.
                warning = ("" if latency == 1 else
                           "hedra-server: warning: the adapter's latency timer stays at 16 ms (the driver refused "
                           "the low-latency mode): up to 16 ms a request; as root, echo 1 > "
                           "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer lowers it until the adapter is "
                           "plugged in again, a udev rule for good (see the README)\n")
                self.assertEqual(s.stderr, warning)



class Causes(ServerTest):
    def test_bytes_that_are_no_request_are_told_of_with_the_links_speed_and_format(self):
        s = self.server(baud=19200)
        s.wait_started()
        s.send(b"\xfe" * 20)  # what a handheld at another speed sends
        s.wait_console("; check it with stty (on Windows: mode).\n")
        self.assertEqual(s.read_sector(0)[0], 0xF0)
        s.halt()
        self.assertEqual(s.wait(), 0)
        console = s.console_text()
        self.assertIn("\nBytes that are no request are arriving: is the line speed the handheld's? The link is at "
                      "19200 baud 8N1; check it with stty (on Windows: mode).\n", console)
        self.assertNotIn("driver has counted", console, "a pseudo-terminal counts no line errors")

    @needs_root
    def test_a_terminal_left_exclusive_by_a_killed_server_is_told_of(self):
        # The user's server (nobody's: root is never refused), killed while
        # its terminal was exclusive; the other end (socat, an emulator: here
        # the test) holds the pseudo-terminal's master all along.
        server, = copy_for_another_user(self, SERVER)
        env = {"ASAN_OPTIONS": "detect_leaks=0"} if sanitized(server) else {}
        first = self.server(wrapper=SERVER_AS_NOBODY, program=server, env=env)
        first.wait_started()
        busy = self.server(link_path=first.link_path, wrapper=SERVER_AS_NOBODY, program=server, env=env)
        self.assertEqual(busy.wait(), 1)
        self.assertEqual(without_port_list(busy.stderr),
                         f"hedra-server: cannot open link device {first.link_path}: in use by another program\n")
        first.signal(signal.SIGKILL)  # the wrapper execs the server: the same process
        first.process.wait(10)
        again = self.server(link_path=first.link_path, wrapper=SERVER_AS_NOBODY, program=server, env=env)
        self.assertEqual(again.wait(), 1)
        self.assertEqual(without_port_list(again.stderr),
                         f"hedra-server: cannot open link device {first.link_path}: it is set for one program "
                         "alone, but no program of yours has it open: a server that was killed may have left it "
                         "so; restarting the program at the other end (socat, the emulator) clears it\n")


if __name__ == "__main__":
    unittest.main()
