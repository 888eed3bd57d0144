#include "win32/console.h"

#include <atomic>

namespace {

// For the break: standard error is the console window too, and the line the
// console wrote last has no end yet (an indicator stands there).
std::atomic<bool> stderr_on_console_window{false};
std::atomic<bool> line_unfinished{false};

// A console window, as opposed to a pipe or a file.
bool is_console_window(HANDLE handle) {
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

std::string text_mode(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool write_handle_fully(HANDLE handle, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(handle, p, chunk, &done, nullptr) || done == 0) return false;
    p += done;
    size -= done;
  }
  return true;
}

Win32Console::Win32Console(HANDLE out, Kind kind)
    : out_(out),
      kind_(kind),
      file_(out != INVALID_HANDLE_VALUE && out != nullptr && GetFileType(out) == FILE_TYPE_DISK),
      pacer_(monotonic_console_clock(), is_console_window(out) && kind == Kind::status) {
  if (out_ == INVALID_HANDLE_VALUE || out_ == nullptr) {
    dead_ = true;
    return;
  }
  if (kind_ == Kind::status && is_console_window(out_) && is_console_window(GetStdHandle(STD_ERROR_HANDLE)))
    stderr_on_console_window = true;
  if (!file_) thread_ = std::thread([this] { writer(); });
}

Win32Console::~Win32Console() {
  flush();
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
    // A write that the console never takes is cancelled once given up; where
    // even that does not end it, the thread is left to the process's end.
    if (changed_.wait_for(lock, STOP_WAIT, [this] { return !writing_; })) {
      lock.unlock();
      thread_.join();
    } else {
      lock.unlock();
      thread_.detach();
    }
  }
  if (writer_handle_) CloseHandle(writer_handle_);
}

void Win32Console::write_out(const char* data, size_t size) {
  if (!dead_ && !write_handle_fully(out_, data, size)) dead_ = true;
}

void Win32Console::write_text_mode(std::string_view text) {
  while (!text.empty() && !dead_) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      write_out(text.data(), text.size());
      return;
    }
    write_out(text.data(), end);
    write_out("\r\n", 2);
    text.remove_prefix(end + 1);
  }
}

void Win32Console::print(std::string_view text) {
  if (kind_ == Kind::lines) {
    hold_lines(text);
    return;
  }
  if (is_status_indicator(text)) {
    if (const char shown = pacer_.indicator(text[1])) hold_indicator(shown);
    return;
  }
  if (const char first = pacer_.line()) hold_indicator(first);
  hold(text, false);
}

int Win32Console::show_status() {
  int wait_ms = -1;
  if (const char shown = pacer_.due(wait_ms)) hold_indicator(shown);
  return wait_ms;
}

void Win32Console::hold_indicator(char shown) {
  const char text[2] = {'\r', shown};
  hold(std::string_view(text, 2), true);
}

void Win32Console::hold_lines(std::string_view text) {
  if (file_) {
    std::lock_guard<std::mutex> lock(mutex_);  // the break's thread may write too
    write_text_mode(text);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    const size_t room = held_.size() < BACKLOG_LIMIT ? BACKLOG_LIMIT - held_.size() : 0;
    held_ += text_mode(text.substr(0, lines_that_fit(text, room, &dropped_lines_)));
  }
  changed_.notify_all();
}

void Win32Console::hold(std::string_view text, bool indicator) {
  if (file_) {
    std::lock_guard<std::mutex> lock(mutex_);  // the break's thread may write too
    held_ += text_mode(text);
    if (held_.size() >= BLOCK_SIZE) {
      const size_t whole = held_.size() - held_.size() % BLOCK_SIZE;
      write_out(held_.data(), whole);
      held_.erase(0, whole);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    if (indicator && tail_indicator_) {
      held_.replace(held_.size() - 2, 2, text);
    } else if (held_.size() + text.size() > BACKLOG_LIMIT) {
      return;
    } else {
      held_ += text_mode(text);
      tail_indicator_ = indicator;
    }
  }
  changed_.notify_all();
}

void Win32Console::writer() {
  std::unique_lock<std::mutex> lock(mutex_);
  // For the end, which may cancel a write that the console does not take.
  writer_handle_ = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !held_.empty(); });
    if (held_.empty()) return;  // stopping, nothing left
    std::string chunk;
    chunk.swap(held_);
    tail_indicator_ = false;
    writing_ = true;
    lock.unlock();
    const bool ok = write_handle_fully(out_, chunk.data(), chunk.size());
    if (ok && stderr_on_console_window && !chunk.empty()) line_unfinished = chunk.back() != '\n';
    lock.lock();
    writing_ = false;
    if (!ok) {
      // The console is gone (a closed pipe): the server goes on without it.
      dead_ = true;
      held_.clear();
    }
    changed_.notify_all();
  }
}

void Win32Console::flush() {
  if (const char first = pacer_.line()) hold_indicator(first);
  if (file_) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!held_.empty()) write_out(held_.data(), held_.size());
    held_.clear();
    return;
  }
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock = drained();
  if (dead_ || dropped_lines_ == 0) return;
  char note[DROPPED_NOTE_SIZE];
  const size_t size = dropped_lines_note(dropped_lines_, note);
  dropped_lines_ = 0;
  write_text_mode(std::string_view(note, size));
}

std::unique_lock<std::mutex> Win32Console::drained() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (changed_.wait_for(lock, FINAL_WAIT, [this] { return dead_ || (held_.empty() && !writing_); })) return lock;
  // Given up: what the console did not take is dropped, and nothing more is
  // written, so that the end of the program waits no longer.
  dead_ = true;
  held_.clear();
  if (writing_ && writer_handle_) CancelSynchronousIo(writer_handle_);
  return lock;
}

// Called when memory ran out: nothing is appended to what is held, and the
// lock keeps the writer thread out while `text` goes straight to the console.
void Win32Console::print_final(std::string_view text) {
  if (file_) {
    flush();
    write_text_mode(text);
    return;
  }
  if (!thread_.joinable()) return;
  std::unique_lock<std::mutex> lock = drained();
  if (!dead_) write_text_mode(text);
}

// The break's own thread: the lock keeps the caller's thread and the writer
// thread out while what is held and then `text` go straight to the console.
void Win32Console::write_at_break(std::string_view text) {
  std::unique_lock<std::mutex> lock;
  if (file_ || !thread_.joinable()) {
    lock = std::unique_lock<std::mutex>(mutex_);
    if (file_ && !break_written_.exchange(true) && !held_.empty()) write_out(held_.data(), held_.size());
    held_.clear();
  } else {
    lock = drained();
    break_written_ = true;
  }
  if (!dead_) write_text_mode(text);
}

void Win32Console::begin_error_line() {
  if (!line_unfinished.exchange(false)) return;
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\r\n", 2, &done, nullptr);
}
