#include "ports/linux_ports.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "ports/port_list.h"

namespace {

constexpr const char* TTY_CLASS = "/sys/class/tty";
constexpr const char* BY_ID = "/dev/serial/by-id";
// The kernel's own limit of symbolic links in one path walk.
constexpr int MAX_LINKS = 40;
// How far above a port's device its driver or USB device may be: a USB
// adapter's port, its interface, the device.
constexpr int MAX_LEVELS = 4;

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

std::string parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// `path` with every symbolic link in it resolved and "." and ".." taken
// out, component by component as the kernel walks it: sysfs's links are
// relative, and a ".." after one leaves the directory it leads to.
Result<std::string> physical(FileTreeReader& tree, const std::string& path) {
  std::vector<std::string> done;
  std::vector<std::string> todo = components(path);
  std::reverse(todo.begin(), todo.end());
  int links = 0;
  while (!todo.empty()) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == "." || (part == ".." && done.empty())) continue;
    if (part == "..") {
      done.pop_back();
      continue;
    }
    done.push_back(part);
    Result<std::string> target = tree.link_target(joined(done));
    if (!target) continue;  // a directory or a file, or nothing, which a read then finds
    if (++links > MAX_LINKS) return fail(path + ": too many levels of symbolic links");
    done.pop_back();
    if (!target->empty() && (*target)[0] == '/') done.clear();
    const std::vector<std::string> more = components(*target);
    todo.insert(todo.end(), more.rbegin(), more.rend());
  }
  return joined(done);
}

// A one-line attribute without its line end; "" when it cannot be read.
std::string attribute(FileTreeReader& tree, const std::string& path) {
  Result<std::string> text = tree.read_small(path);
  if (!text) return "";
  std::string value = *text;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

// The driver bound to the device `dir`, by the name its "driver" link
// leads to; "" when none is. The serial core's own devices (bus
// serial-base: "port" and "ctrl") stand between a port and its hardware,
// so the driver that tells what the port is, is that of a device above.
std::string driver_of(FileTreeReader& tree, std::string dir) {
  std::string found;
  for (int level = 0; level < MAX_LEVELS && dir != "/"; ++level, dir = parent(dir)) {
    Result<std::string> target = tree.link_target(dir + "/driver");
    if (!target) return found;
    found = base_name(*target);
    if (target->find("/bus/serial-base/") == std::string::npos) return found;
  }
  return found;
}

// The maker, product and ids of the USB device that `dir` belongs to: the
// first directory at or above it that has an idVendor.
void add_usb_facts(FileTreeReader& tree, std::string dir, SerialPort& port) {
  for (int level = 0; level < MAX_LEVELS && dir != "/"; ++level, dir = parent(dir)) {
    const std::string vendor = attribute(tree, dir + "/idVendor");
    if (vendor.empty()) continue;
    port.usb_id = vendor + ":" + attribute(tree, dir + "/idProduct");
    port.maker = attribute(tree, dir + "/manufacturer");
    port.product = attribute(tree, dir + "/product");
    return;
  }
}

// The milliseconds of an FTDI adapter's latency timer; -1 for another port.
int latency_of(FileTreeReader& tree, const std::string& device) {
  const std::string value = attribute(tree, device + "/latency_timer");
  if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(value);
}

// What the ports' own directories do not tell: the ttys that the system
// console writes to, the console= words of the kernel's command line, and
// each tty's lasting name.
struct Elsewhere {
  std::vector<std::string> consoles;          // the first column of /proc/consoles
  std::vector<std::string> console_words;     // "console=ttyS0,115200n8", in order
  std::map<std::string, std::string> by_id;  // tty -> /dev/serial/by-id/NAME
};

// The words of `text` split at `separator` (and line ends), none empty.
std::vector<std::string> words_of(const std::string& text, char separator) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + separator) {
    if (c != separator && c != '\n') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// The console= words of /proc/cmdline; those after "--" are init's.
std::vector<std::string> console_words(FileTreeReader& tree) {
  std::vector<std::string> found;
  Result<std::string> cmdline = tree.read_small("/proc/cmdline");
  if (!cmdline) return found;
  for (const std::string& word : words_of(*cmdline, ' ')) {
    if (word == "--") break;
    if (word.rfind("console=", 0) == 0) found.push_back(word);
  }
  return found;
}

Elsewhere read_elsewhere(FileTreeReader& tree) {
  Elsewhere found;
  Result<std::string> consoles = tree.read_small("/proc/consoles");
  if (consoles) {
    for (const std::string& line : words_of(*consoles, '\n')) found.consoles.push_back(line.substr(0, line.find(' ')));
  }
  found.console_words = console_words(tree);
  Result<std::vector<std::string>> names = tree.list(BY_ID);
  if (!names) return found;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = std::string(BY_ID) + "/" + name;
    Result<std::string> target = tree.link_target(path);
    if (target) found.by_id.emplace(base_name(*target), path);  // the first name of a tty stays
  }
  return found;
}

// Whether the system console writes to the tty `name` (its class entry
// `tty`): its "console" attribute is Y, or /proc/consoles names it, or it is
// /dev/console, whichever terminal that is now; and then what the kernel's
// command line says of it.
void set_console(FileTreeReader& tree, const std::string& tty, const std::string& name, const Elsewhere& elsewhere,
                 SerialPort& port) {
  port.console = name == "console" || attribute(tree, tty + "/console") == "Y" ||
                 std::count(elsewhere.consoles.begin(), elsewhere.consoles.end(), name) > 0;
  if (!port.console) return;
  std::string naming;
  std::string all;
  for (const std::string& word : elsewhere.console_words) {
    const std::string value = word.substr(std::string("console=").size());
    if (value.substr(0, value.find(',')) == name) naming += (naming.empty() ? "" : " ") + word;
    all += (all.empty() ? "" : " ") + word;
  }
  port.console_setting = naming.empty() ? all : naming;
}

// The /dev path of the tty class name `name`.
std::string dev_path(std::string name) {
  std::replace(name.begin(), name.end(), '!', '/');  // a class name's "!" is a "/" of its /dev path
  return "/dev/" + name;
}

// The tty `name` of /sys/class/tty when its device is real (see the
// header), with what is known of it.
std::optional<SerialPort> real_port(FileTreeReader& tree, const std::string& name, const Elsewhere& elsewhere) {
  Result<std::string> tty = physical(tree, std::string(TTY_CLASS) + "/" + name);
  if (!tty || !tree.link_target(*tty + "/device")) return std::nullopt;
  Result<std::string> device = physical(tree, *tty + "/device");
  if (!device || attribute(tree, *tty + "/type") == "0") return std::nullopt;
  SerialPort port;
  port.driver = driver_of(tree, *device);
  if (port.driver.empty()) return std::nullopt;
  port.device = dev_path(name);
  add_usb_facts(tree, *device, port);
  port.latency_ms = latency_of(tree, *device);
  set_console(tree, *tty, name, elsewhere, port);
  const auto id = elsewhere.by_id.find(name);
  if (id != elsewhere.by_id.end()) port.by_id = id->second;
  return port;
}

}  // namespace

Result<std::vector<SerialPort>> linux_serial_ports(FileTreeReader& tree) {
  Result<std::vector<std::string>> names = tree.list(TTY_CLASS);
  if (!names) return fail(std::string(TTY_CLASS) + ": " + names.why());
  std::sort(names->begin(), names->end(), natural_less);
  const Elsewhere elsewhere = read_elsewhere(tree);
  std::vector<SerialPort> ports;
  for (const std::string& name : *names) {
    std::optional<SerialPort> port = real_port(tree, name, elsewhere);
    if (port) ports.push_back(std::move(*port));
  }
  return ports;
}

SerialPort linux_port_of_device(FileTreeReader& tree, unsigned major, unsigned minor) {
  Result<std::string> entry =
      tree.link_target("/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(minor));
  if (!entry) return {};
  const std::string name = base_name(*entry);
  const std::string tty = std::string(TTY_CLASS) + "/" + name;
  if (!tree.link_target(tty)) return {};  // a character device of another class
  const Elsewhere elsewhere = read_elsewhere(tree);
  std::optional<SerialPort> real = real_port(tree, name, elsewhere);
  if (real) return *real;
  SerialPort port;
  port.device = dev_path(name);
  Result<std::string> dir = physical(tree, tty);
  set_console(tree, dir ? *dir : tty, name, elsewhere, port);
  return port;
}
