// Device names of a DOS-family host. A file name whose part before the
// first dot is CON, PRN, AUX, NUL, CONIN$, CONOUT$, CLOCK$, COM1 to COM9,
// LPT1 to LPT9, or COM or LPT with a superscript 1, 2 or 3 (any case, any
// extension: "aux.txt" too) names a device there, not a file: opening it
// would send bytes out of a port or read from the keyboard. Serial ports
// are COMn; from COM10 on they are reached only as \\.\COMn.
#pragma once

#include <string>
#include <string_view>

/// Whether the final component `name` names a reserved device: its part
/// before the first dot, trailing blanks ignored, is one of the names above.
bool is_reserved_device_name(std::string_view name);

/// The path that opens the serial port `name`: "\\.\COMn" for "COM1" to
/// "COM999" (any case), which works for every number; any other name (a
/// "\\.\" device path, a virtual port's own name) as it stands.
std::string com_port_path(std::string_view name);
