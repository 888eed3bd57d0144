#include "win32/serial_ports.h"

#include <windows.h>
// After windows.h, which it needs.
#include <setupapi.h>

#include <string>

#include "win32/error_text.h"

namespace {

// The device installer's class of serial and parallel ports (GUID_DEVCLASS_PORTS).
constexpr GUID PORTS_CLASS = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// A string as the registry or SetupAPI stores it: up to its first NUL.
std::string stored_text(const BYTE* data, DWORD size) {
  const char* text = reinterpret_cast<const char*>(data);
  DWORD length = 0;
  while (length < size && text[length] != '\0') ++length;
  return std::string(text, length);
}

// A device's registry property (for a list of strings, the first); "" when
// it has none.
std::string device_property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  BYTE data[512];
  DWORD size = 0;
  if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr, data, sizeof data, &size)) return "";
  return stored_text(data, size);
}

// The COM name that the device's own key gives it ("PortName").
std::string port_name(HDEVINFO set, SP_DEVINFO_DATA& device) {
  HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "";
  BYTE data[256];
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG status = RegQueryValueExA(key, "PortName", nullptr, &type, data, &size);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_SZ ? stored_text(data, size) : "";
}

// What the device installer tells of each registered port; nothing when
// it tells nothing.
void add_installer_facts(std::vector<RegisteredPort>& ports) {
  HDEVINFO set = SetupDiGetClassDevsA(&PORTS_CLASS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const std::string name = port_name(set, device);
    for (RegisteredPort& port : ports) {
      if (name.empty() || _stricmp(name.c_str(), port.port.c_str()) != 0) continue;
      port.friendly = device_property(set, device, SPDRP_FRIENDLYNAME);
      port.service = device_property(set, device, SPDRP_SERVICE);
      port.hardware_id = device_property(set, device, SPDRP_HARDWAREID);
    }
  }
  SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

Result<std::vector<RegisteredPort>> registered_serial_ports() {
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  if (status == ERROR_FILE_NOT_FOUND) return std::vector<RegisteredPort>{};
  if (status != ERROR_SUCCESS) return fail("HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: " + error_text(status));
  std::vector<RegisteredPort> ports;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD name_size = sizeof name;
    BYTE data[256];
    DWORD data_size = sizeof data;
    DWORD type = 0;
    status = RegEnumValueA(key, i, name, &name_size, nullptr, &type, data, &data_size);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && type != REG_SZ)) continue;  // no port's name
    if (status != ERROR_SUCCESS) {
      RegCloseKey(key);
      return fail("HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: " + error_text(status));
    }
    ports.push_back({std::string(name, name_size), stored_text(data, data_size), "", "", ""});
  }
  RegCloseKey(key);
  add_installer_facts(ports);
  return ports;
}
