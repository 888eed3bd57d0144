#include "ports/linux_ports.h"

#include <gtest/gtest.h>

#include "fake_file_tree.h"
#include "ports/link_port_facts.h"
#include "ports/port_list.h"

namespace {

// The relative target that a link at `from` needs to reach `to`, as sysfs
// writes its links ("../../devices/...").
std::string relative(const std::string& from, const std::string& to) {
  const std::string dir = from.substr(0, from.rfind('/') + 1);
  size_t common = 0;
  for (size_t i = 0; i < dir.size() && i < to.size() && dir[i] == to[i]; ++i)
    if (dir[i] == '/') common = i + 1;
  std::string up;
  for (size_t i = common; i < dir.size(); ++i)
    if (dir[i] == '/') up += "../";
  return up + to.substr(common);
}

// A Linux system's /sys, /dev and /proc, as a tree of its ports.
class Sysfs {
 public:
  // The tty `name` of the device directory `device`, whose driver is
  // `driver` (on `bus`), in /sys/class/tty.
  std::string tty(const std::string& name, const std::string& device, const std::string& bus = "",
                  const std::string& driver = "") {
    const std::string dir = device + "/tty/" + name;
    add_link("/sys/class/tty/" + name, dir);
    tree.file(dir + "/dev", "4:64\n");
    add_link(dir + "/device", device);
    if (!driver.empty()) bind(device, bus, driver);
    return dir;
  }
  void bind(const std::string& device, const std::string& bus, const std::string& driver) {
    add_link(device + "/driver", "/sys/bus/" + bus + "/drivers/" + driver);
  }
  // A USB adapter at `usb` (".../usb1/1-1") with its ids and strings;
  // returns its first interface.
  std::string usb_device(const std::string& usb, const std::string& vendor, const std::string& product_id,
                         const std::string& maker, const std::string& product) {
    tree.file(usb + "/idVendor", vendor + "\n");
    tree.file(usb + "/idProduct", product_id + "\n");
    if (!maker.empty()) tree.file(usb + "/manufacturer", maker + "\n");
    tree.file(usb + "/product", product + "\n");
    return usb + "/" + usb.substr(usb.rfind('/') + 1) + ":1.0";
  }
  // The port of a usb-serial driver (ftdi_sio, cp210x, ch341-uart) on
  // `interface`, as /dev/ttyUSBn, with its by-id name.
  std::string usb_serial(const std::string& interface, const std::string& name, const std::string& driver,
                         const std::string& by_id) {
    const std::string port = interface + "/" + name;
    tty(name, port, "usb-serial", driver);
    bind(interface, "usb", driver);
    add_link("/dev/serial/by-id/" + by_id, "/dev/" + name);
    return port;
  }
  void add_link(const std::string& path, const std::string& target) { tree.link(path, relative(path, target)); }
  // The device number `number` ("188:0") of the tty whose class entry is `dir`.
  void number(const std::string& dir, const std::string& number) { add_link("/sys/dev/char/" + number, dir); }

  FakeFileTree tree;
};

const std::string USB = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const std::string FTDI_ID = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

// A machine with one of each: FTDI, CP210x and CH340 adapters, a CDC-ACM
// board, the serial console on a serial core port (Linux 6.5 and later: its
// driver two devices up), a legacy port with no hardware, a device with no
// driver, and the virtual terminals.
TEST(LinuxPorts, ListsEachRealPortWithWhatItsSystemTells) {
  Sysfs sys;
  const std::string ftdi = sys.usb_device(USB + "/1-1", "0403", "6001", "FTDI", "FT232R USB UART");
  sys.tree.file(sys.usb_serial(ftdi, "ttyUSB0", "ftdi_sio", FTDI_ID) + "/latency_timer", "16\n");
  const std::string cp210x =
      sys.usb_device(USB + "/1-2", "10c4", "ea60", "Silicon Labs", "CP2102 USB to UART Bridge Controller");
  sys.usb_serial(cp210x, "ttyUSB1", "cp210x", "usb-Silicon_Labs_CP2102_0001-if00-port0");
  const std::string ch340 = sys.usb_device(USB + "/1-3", "1a86", "7523", "", "USB Serial");
  sys.usb_serial(ch340, "ttyUSB2", "ch341-uart", "usb-1a86_USB_Serial-if00-port0");
  const std::string acm = sys.usb_device(USB + "/1-4", "2341", "0043", "Arduino (www.arduino.cc)", "Arduino Uno");
  sys.tty("ttyACM0", acm, "usb", "cdc_acm");
  sys.add_link("/dev/serial/by-id/usb-Arduino_Uno_7543-if00", "/dev/ttyACM0");

  const std::string pnp = "/sys/devices/pnp0/00:00";
  sys.bind(pnp, "pnp", "serial");
  sys.bind(pnp + "/00:00:0", "serial-base", "ctrl");
  const std::string console = sys.tty("ttyS0", pnp + "/00:00:0/00:00:0.0", "serial-base", "port");
  sys.tree.file(console + "/type", "4\n");
  sys.tree.file(console + "/console", "Y\n");
  sys.tree.file(sys.tty("ttyS1", "/sys/devices/platform/serial8250", "platform", "serial8250") + "/type", "0\n");
  sys.tree.file(sys.tty("ttyS2", "/sys/devices/platform/serial8250:0.2") + "/type", "0\n");
  for (const char* name : {"tty0", "tty1", "console", "ptmx"}) {
    sys.add_link(std::string("/sys/class/tty/") + name, std::string("/sys/devices/virtual/tty/") + name);
    sys.tree.file(std::string("/sys/devices/virtual/tty/") + name + "/dev", "5:1\n");
  }

  EXPECT_EQ(port_list_text(linux_serial_ports(sys.tree)),
            "hedra-server: serial ports present (HEDRA_AUX names the link):\n"
            "  /dev/ttyACM0  Arduino (www.arduino.cc) Arduino Uno 2341:0043 (cdc_acm)"
            "  /dev/serial/by-id/usb-Arduino_Uno_7543-if00\n"
            "  /dev/ttyS0    (serial)  the system console\n"
            "  /dev/ttyUSB0  FTDI FT232R USB UART 0403:6001 (ftdi_sio, latency 16 ms)"
            "  /dev/serial/by-id/" + FTDI_ID + "\n"
            "  /dev/ttyUSB1  Silicon Labs CP2102 USB to UART Bridge Controller 10c4:ea60 (cp210x)"
            "  /dev/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0\n"
            "  /dev/ttyUSB2  USB Serial 1a86:7523 (ch341-uart)  /dev/serial/by-id/usb-1a86_USB_Serial-if00-port0\n");
}

// Before Linux 6.5 a port's device is the hardware's own, and a port has no
// "console" attribute: /proc/consoles tells. Numbers are in their order, and
// what an adapter calls itself cannot act on the terminal.
TEST(LinuxPorts, OlderKernelsConsolesAndNames) {
  Sysfs sys;
  sys.tty("ttyS0", "/sys/devices/pnp0/00:05", "pnp", "serial");
  sys.tty("ttyS10", "/sys/devices/pci0000:00/0000:00:16.3", "pci", "serial");
  const std::string odd = sys.usb_device(USB + "/1-9", "0403", "6015", "Maker\x1b[2J", "X");
  sys.tty("ttyUSB9", odd + "/ttyUSB9", "usb-serial", "ftdi_sio");
  sys.tree.file("/proc/consoles", "tty0                 -WU (E  p  )    4:1\nttyS0                -W- (EC p a)    4:64\n");
  EXPECT_EQ(port_list_text(linux_serial_ports(sys.tree)),
            "hedra-server: serial ports present (HEDRA_AUX names the link):\n"
            "  /dev/ttyS0    (serial)  the system console\n"
            "  /dev/ttyS10   (serial)\n"
            "  /dev/ttyUSB9  Maker\\x1b[2J X 0403:6015 (ftdi_sio)\n");
}

// A device number finds its tty by the sysfs entry, whatever name led to
// it; the system console is refused with what the kernel's command line
// says of it, or of the consoles when it names this one differently.
TEST(LinuxPorts, TheTtyOfADeviceNumberAndWhetherItIsTheConsole) {
  Sysfs sys;
  const std::string ftdi = sys.usb_device(USB + "/1-1", "0403", "6001", "FTDI", "FT232R USB UART");
  const std::string adapter = sys.usb_serial(ftdi, "ttyUSB0", "ftdi_sio", FTDI_ID);
  sys.tree.file(adapter + "/latency_timer", "16\n");
  sys.number(adapter + "/tty/ttyUSB0", "188:0");
  const std::string serial = sys.tty("ttyS0", "/sys/devices/pnp0/00:05", "pnp", "serial");
  sys.tree.file(serial + "/console", "Y\n");
  sys.number(serial, "4:64");
  sys.number(sys.tty("ttyS1", "/sys/devices/pnp0/00:06", "pnp", "serial"), "4:65");
  for (const std::string name : {"console", "tty1"}) {
    sys.add_link("/sys/class/tty/" + name, "/sys/devices/virtual/tty/" + name);
    sys.number("/sys/devices/virtual/tty/" + name, name == "console" ? "5:1" : "4:1");
  }
  sys.number("/sys/devices/virtual/mem/null", "1:3");
  sys.tree.file("/proc/consoles", "ttyS1                -W- (E  p a)    4:65\n");

  const std::string ftdi_port = "ttyUSB0 FTDI FT232R USB UART 0403:6001 16";
  const std::string console_reason = "it is the system console (console=ttyS0,115200n8 on the kernel's command line; "
                                     "its messages would reach the handheld)";
  struct Case {
    const char* cmdline;
    unsigned major, minor;
    std::string found;  // /dev name, maker, product, ids, latency; "" for none
    std::string refusal;
  } cases[] = {
      {"", 188, 0, "/dev/" + ftdi_port, ""},
      {"ro console=tty0 console=ttyS0,115200n8 quiet -- console=ttyS1", 4, 64, "/dev/ttyS0    -1", console_reason},
      {"console=uart8250,io,0x3f8,115200 console=tty0", 4, 64, "/dev/ttyS0    -1",
       "it is the system console (console=uart8250,io,0x3f8,115200 console=tty0 on the kernel's command line; "
       "its messages would reach the handheld)"},
      {"quiet", 4, 65, "/dev/ttyS1    -1", "it is the system console (its messages would reach the handheld)"},
      {"console=ttyS0", 5, 1, "/dev/console    -1",
       "it is the system console (console=ttyS0 on the kernel's command line; its messages would reach the handheld)"},
      {"console=tty1", 4, 1, "/dev/tty1    -1", "it is the system console (console=tty1 on the kernel's command "
                                                "line; its messages would reach the handheld)"},
      {"", 136, 3, "", ""},  // a pseudo-terminal: no sysfs entry
      {"", 1, 3, "", ""},    // a character device that is no tty
  };
  for (const Case& c : cases) {
    sys.tree.file("/proc/cmdline", std::string(c.cmdline) + "\n");
    if (std::string(c.cmdline) == "console=tty1") sys.tree.file("/sys/devices/virtual/tty/tty1/console", "Y\n");
    const SerialPort port = linux_port_of_device(sys.tree, c.major, c.minor);
    std::string found = port.device.empty() ? "" : port.device + " " + port.maker + " " + port.product + " " +
                                                       port.usb_id + " " + std::to_string(port.latency_ms);
    EXPECT_EQ(found, c.found.empty() || c.found[0] == '/' ? c.found : "/dev/" + c.found) << c.cmdline;
    EXPECT_EQ(console_refusal(port), c.refusal) << c.cmdline;
  }
}

// No port, and no sysfs at all (another POSIX system); a link that leads
// to itself ends the walk.
TEST(LinuxPorts, NoneAndNoList) {
  Sysfs sys;
  sys.add_link("/sys/class/tty/tty0", "/sys/devices/virtual/tty/tty0");
  sys.tree.link("/sys/class/tty/ttyX", "ttyX");
  EXPECT_EQ(port_list_text(linux_serial_ports(sys.tree)), "hedra-server: no serial port present\n");
  FakeFileTree nothing;
  EXPECT_EQ(port_list_text(linux_serial_ports(nothing)),
            "hedra-server: the serial ports present cannot be listed: /sys/class/tty: No such file or directory\n");
}

}  // namespace
