#include "ports/windows_ports.h"

#include <gtest/gtest.h>

#include "ports/port_list.h"

namespace {

// The registry's list as Windows gives it, in no order: a motherboard's
// port that the installer knows, FTDI and CP210x adapters, a port of which
// the installer tells nothing, and a virtual port's own name.
TEST(WindowsPorts, ListsTheRegisteredPortsInTheirOrder) {
  const std::vector<RegisteredPort> registered = {
      {"\\Device\\Silabser0", "COM10", "Silicon Labs CP210x USB to UART Bridge (COM10)", "silabser",
       "USB\\VID_10C4&PID_EA60&REV_0100"},
      {"\\Device\\VCP0", "COM3", "USB Serial Port (COM3)", "FTDIBUS", "FTDIBUS\\COMPORT&VID_0403&PID_6001"},
      {"\\Device\\Serial0", "COM1", "Communications Port (COM1)", "Serial", "ACPI\\PNP0501"},
      {"\\Device\\com0com10", "CNCA0", "", "", ""},
      {"\\Device\\Serial1", "COM2", "", "", ""},
  };
  EXPECT_EQ(port_list_text(windows_serial_ports(registered)),
            "hedra-server: serial ports present (HEDRA_AUX names the link):\n"
            "  CNCA0  (\\Device\\com0com10)\n"
            "  COM1   Communications Port (Serial)\n"
            "  COM2   (\\Device\\Serial1)\n"
            "  COM3   USB Serial Port 0403:6001 (FTDIBUS)\n"
            "  COM10  Silicon Labs CP210x USB to UART Bridge 10c4:ea60 (silabser)\n");
  EXPECT_EQ(port_list_text(windows_serial_ports({})), "hedra-server: no serial port present\n");

  // The link's name finds its port in any case, also as a device path.
  const std::vector<SerialPort> ports = windows_serial_ports(registered);
  for (const char* name : {"COM3", "com3", R"(\\.\COM3)"})
    EXPECT_EQ(windows_port_named(ports, name).usb_id, "0403:6001") << name;
  for (const char* name : {"COM4", R"(\\.\COM)", "COM"}) EXPECT_EQ(windows_port_named(ports, name).device, "") << name;
}

}  // namespace
