/*
 * Opens the place a trace goes to and appends lines to it. The name "-" gives a sink on standard
 * error, whose handle is borrowed; any other name is opened as a file, checked by its handle, and
 * then owned and closed by the sink. A failed open returns null with the reason in `error`, while
 * a failed append returns false.
 */
#include "win32/trace_file.h"

#include <windows.h>

#include "host/console.h"
#include "win32/console.h"
#include "win32/error_text.h"

namespace {

class Win32TraceSink final : public TraceSink {
 public:
  Win32TraceSink(HANDLE file, bool own, std::string shown) : file_(file), own_(own), shown_(std::move(shown)) {}
  ~Win32TraceSink() override {
    if (own_) CloseHandle(file_);
  }
  Win32TraceSink(const Win32TraceSink&) = delete;
  Win32TraceSink& operator=(const Win32TraceSink&) = delete;

  // Lines end in CR LF, as Windows text files do.
  bool append(std::string_view lines) override {
    const std::string text = text_mode(lines);
    return write_handle_fully(file_, text.data(), text.size()) || failed();
  }

 private:
  bool failed() {
    // A borrowed handle is standard error itself, where a warning would meet the same failure, so
    // only false is returned.
    if (own_) {
      const std::string line = trace_end_warning(shown_, error_text(GetLastError()));
      write_handle_fully(GetStdHandle(STD_ERROR_HANDLE), line.data(), line.size());
    }
    return false;
  }

  HANDLE file_;
  bool own_;
  std::string shown_;
};

// Why the file just opened may not take the trace, or null when it may.
const char* refusal(HANDLE file) {
  if (GetFileType(file) != FILE_TYPE_DISK) return "not an ordinary file";
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return "not an ordinary file";
  // Tested before the directory bit because a junction carries both and would otherwise be called
  // a folder.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return "a symbolic link or junction (not followed)";
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return "a folder";
  return nullptr;
}

}  // namespace

std::unique_ptr<TraceSink> open_trace_file(const std::string& name, std::string& error) {
  if (name == "-") return std::make_unique<Win32TraceSink>(GetStdHandle(STD_ERROR_HANDLE), false, "standard error");
  const std::string shown = escaped(name);
  // Append access without general write access puts every write at the end, so an existing trace
  // is kept. The reparse flag opens a link itself rather than its target, which lets refusal() see
  // it.
  HANDLE file = CreateFileA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = shown + ": " + error_text(GetLastError());
    return nullptr;
  }
  if (const char* why = refusal(file)) {
    CloseHandle(file);
    error = shown + ": " + why;
    return nullptr;
  }
  return std::make_unique<Win32TraceSink>(file, true, shown);
}
