/*
 * Builds a real directory tree of files, links and a FIFO, and reads it through a PosixFileTree
 * that has this directory as its root. One test hands the tree to the port listing and compares
 * the finished text; the other calls the three readers directly and checks their results and
 * refusals. The helpers take paths that begin with a slash and make the parent directories
 * themselves.
 */
#include "posix/file_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ports/linux_ports.h"
#include "ports/port_list.h"

namespace {

// A directory that stands for a system's root, removed afterwards.
class PosixFileTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp ? tmp : "/tmp") + "/hedra-tree-XXXXXX";
    // mkdtemp writes the name it chose over the X's in templ, so root is copied only afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root = templ;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0); }

  void make_dirs(const std::string& path) {
    // Starts past the leading slash and makes one level a round: "/a/b" makes "/a", then "/a/b".
    // The result of mkdir is ignored, since earlier calls may have made the same parents.
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
      mkdir((root + path.substr(0, slash)).c_str(), 0755);
      if (slash == std::string::npos) return;
    }
  }
  void make_file(const std::string& path, const std::string& data) {
    make_dirs(path.substr(0, path.rfind('/')));
    std::ofstream(root + path, std::ios::binary) << data;
  }
  void make_link(const std::string& path, const std::string& target) {
    make_dirs(path.substr(0, path.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), (root + path).c_str()), 0) << path;
  }

  std::string root;
};

// The portable listing over a real tree of links, as sysfs lays out an FTDI
// adapter: what the host part reads is all it needs.
TEST_F(PosixFileTreeTest, TheListingReadsARealTree) {
  const std::string usb = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  const std::string port = usb + "/1-1:1.0/ttyUSB0";
  make_file(usb + "/idVendor", "0403\n");
  make_file(usb + "/idProduct", "6001\n");
  make_file(usb + "/product", "FT232R USB UART\n");
  make_file(port + "/latency_timer", "1\n");
  make_file(port + "/tty/ttyUSB0/dev", "188:0\n");
  make_link(port + "/tty/ttyUSB0/device", "../../../ttyUSB0");
  // Seven steps up from the port's directory lead to /sys. The directory the link names is never
  // made; the listing still shows ftdi_sio, the last part of the target.
  make_link(port + "/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio");
  make_link("/sys/class/tty/ttyUSB0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0");
  make_link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", "../../ttyUSB0");
  PosixFileTree tree(root);
  EXPECT_EQ(port_list_text(linux_serial_ports(tree)),
            "hedra-server: serial ports present (HEDRA_AUX names the link):\n"
            "  /dev/ttyUSB0  FT232R USB UART 0403:6001 (ftdi_sio, latency 1 ms)"
            "  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0\n");
}

// Only regular files are read, never through a link, and nothing that is
// not a file is opened: a FIFO would wait, a device would be a device.
TEST_F(PosixFileTreeTest, ReadsOnlyRegularFilesAndNamesWhatItCannot) {
  make_file("/a/file", "Y\n");
  make_link("/a/link", "file");
  ASSERT_EQ(mkfifo((root + "/a/fifo").c_str(), 0644), 0);
  // Longer than link_target's first buffer of 256 bytes: it doubles to 512 and then 1024 before
  // the 1000 fit with room to spare.
  const std::string long_target(1000, 'x');
  make_link("/a/long", long_target);
  PosixFileTree tree(root);
  EXPECT_EQ(*tree.read_small("/a/file"), "Y\n");
  for (const char* path : {"/a/link", "/a/fifo", "/a"})
    EXPECT_EQ(tree.read_small(path).why(), "not a regular file") << path;
  EXPECT_EQ(tree.read_small("/a/none").why(), "No such file or directory");
  // With no root given, the paths are the system's own, so this meets a real device.
  PosixFileTree system;
  EXPECT_EQ(system.read_small("/dev/null").why(), "not a regular file");
  EXPECT_EQ(*tree.link_target("/a/long"), long_target);
  // readlink refuses a file that is no link with EINVAL.
  EXPECT_EQ(tree.link_target("/a/file").why(), "Invalid argument");
  Result<std::vector<std::string>> names = tree.list("/a");
  ASSERT_TRUE(names);
  // readdir promises no order, so the names are sorted before they are compared.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"fifo", "file", "link", "long"}));
  EXPECT_EQ(tree.list("/a/file").why(), "Not a directory");
}

}  // namespace
