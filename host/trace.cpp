/*
 * Formats events into timed lines, holds them in memory and hands them to a sink, a file or the
 * console. An event first ends the open run of stray bytes, so that lines keep the order of what
 * happened; line() then stamps the text and puts it in held_. The held lines leave through
 * write_held(), on a flush or when room is short, and a sink that refuses is dropped there, which
 * turns the trace off.
 */
#include "host/trace.h"

#include <algorithm>
#include <cstdio>

#include "host/console.h"
#include "host/file_system.h"
#include "host/indicator_pacer.h"

int64_t TraceSink::now_ms() { return monotonic_console_clock().now_us() / 1000; }

std::string trace_end_warning(const std::string& shown, const std::string& why) {
  return "hedra-server: warning: trace " + shown + ": " + why + "; the trace ends here\n";
}

namespace {

class FileTraceSink final : public TraceSink {
 public:
  FileTraceSink(FileSystem& files, std::unique_ptr<OpenedFile> file, std::string shown)
      : files_(files), file_(std::move(file)), shown_(std::move(shown)) {}

  bool append(std::string_view lines) override {
    // `lines` is made to view this string, so it has to live until the append below.
    std::string crlf;
    if (files_.crlf_lines()) {
      for (char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      lines = crlf;
    }
    Result<void> written = file_->append(reinterpret_cast<const uint8_t*>(lines.data()), lines.size());
    if (written) return true;
    const std::string line = trace_end_warning(shown_, written.why());
    files_.say_at_once(line.data(), line.size());
    return false;
  }

  // CR LF put in piece by piece: nothing may be allocated here.
  void append_at_break(std::string_view lines) override {
    // With CR LF, "1 D\n" goes out as "1 D" and then the two bytes; an empty line is the two bytes
    // alone. The first failure ends it.
    while (!lines.empty()) {
      const size_t end = files_.crlf_lines() ? lines.find('\n') : std::string_view::npos;
      const size_t size = end == std::string_view::npos ? lines.size() : end;
      if (size > 0 && !file_->append(reinterpret_cast<const uint8_t*>(lines.data()), size)) return;
      if (end == std::string_view::npos) return;
      if (!file_->append(reinterpret_cast<const uint8_t*>("\r\n"), 2)) return;
      lines.remove_prefix(end + 1);
    }
  }

 private:
  FileSystem& files_;
  std::unique_ptr<OpenedFile> file_;
  std::string shown_;
};

// Standard error as the host writes it: it never blocks, and what it cannot
// take yet it holds, and writes or drops as it says (host/platform.h).
class ErrorsTraceSink final : public TraceSink {
 public:
  explicit ErrorsTraceSink(Console& errors) : errors_(errors) {}
  bool append(std::string_view lines) override {
    errors_.print(lines);
    return true;
  }
  void append_at_break(std::string_view lines) override { errors_.write_at_break(lines); }

 private:
  Console& errors_;
};

// Why the file opened may not take the trace, or "" when it may. The trace
// holds every request: a file of another user's would let them read it, and
// a second name may be one they made for a file of the user's own (a start-up
// file the lines would go into).
std::string trace_file_refusal(const OpenedFile& file) {
  const FileEntry entry = file.entry();
  if (!entry.own) return entry.foreign;
  if (entry.links > 1) return "a file with " + std::to_string(entry.links) + " names (hard links)";
  return "";
}

}  // namespace

Result<std::unique_ptr<TraceSink>> open_trace(FileSystem& files, Console& errors, const std::string& name) {
  if (name == "-") return std::unique_ptr<TraceSink>(std::make_unique<ErrorsTraceSink>(errors));
  return open_trace_file(files, name);
}

Result<std::unique_ptr<TraceSink>> open_trace_file(FileSystem& files, const std::string& name) {
  // The escaped name is for messages only; the file is opened by the name as given.
  const std::string shown = escaped(name);
  Result<std::unique_ptr<OpenedFile>> file = files.open_log(name);
  if (!file) return fail(shown + ": " + file.why(), file.cause());
  if (const std::string refusal = trace_file_refusal(**file); !refusal.empty())
    return fail(shown + ": " + refusal, Cause::denied);
  return std::unique_ptr<TraceSink>(std::make_unique<FileTraceSink>(files, std::move(*file), shown));
}

Trace& trace() {
  static Trace process_trace;
  return process_trace;
}

void Trace::open(std::unique_ptr<TraceSink> sink) {
  // A stray run still open is stamped against the old start_, so it has to go out before sink_ and
  // start_ change.
  flush();
  sink_ = std::move(sink);
  if (sink_) start_ = sink_->now_ms();
}

void Trace::event(std::string_view text) {
  end_stray_run();
  line(sink_->now_ms(), text);
}

void Trace::write_event(uint16_t sector, Write outcome, uint8_t last_byte) {
  std::string text = "W " + std::to_string(sector);
  if (outcome == Write::stored) {
    text += " stored";
  } else if (outcome == Write::out_of_range) {
    text += " out of range";
  } else {
    // The sizeof counts the terminating null, and a byte prints as exactly two digits, so the text
    // just fits.
    char refused[sizeof " refused (last byte 0xFF)"];
    std::snprintf(refused, sizeof refused, " refused (last byte 0x%02X)", last_byte);
    text += refused;
  }
  event(text);
}

void Trace::stray_byte(uint8_t byte) {
  if (stray_count_++ == 0) stray_at_ = sink_->now_ms();
  // Each byte shown takes three characters, so 16 of them fill the 48; later ones are only
  // counted, and a long run takes no more memory.
  if (stray_shown_.size() < 3 * TRACE_SHOWN_BYTES) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", byte);
    stray_shown_ += hex;
  }
}

void Trace::end_stray_run() {
  if (stray_count_ == 0) return;
  std::string text = "no request: " + std::to_string(stray_count_) + (stray_count_ == 1 ? " byte:" : " bytes:");
  text += stray_shown_;
  if (stray_count_ > TRACE_SHOWN_BYTES) text += " ...";
  stray_count_ = 0;
  stray_shown_.clear();
  // Stamped with the first byte's time, which may also become held_since_: a run begun at 0 ms and
  // ended at 1005 is due at once.
  line(stray_at_, text);
}

void Trace::line(int64_t at, std::string_view text) {
  std::string shown = std::to_string(at - start_);
  shown += ' ';
  shown += text;
  shown += '\n';
  if (shown.size() > held_.room()) write_held();
  // write_held() may just have dropped a sink that refused.
  if (!on()) return;
  if (held_.empty()) held_since_ = at;
  held_.append(shown);  // a line longer than all the room there is is lost
}

void Trace::flush_if_due() {
  // A stray run alone is never due, as it is not in held_ until it ends.
  if (!on() || held_.empty()) return;
  if (held_.size() >= TRACE_DUE_BYTES || sink_->now_ms() - held_since_ >= TRACE_DUE_MS) flush();
}

int Trace::due_in_ms() {
  if (!on() || held_.empty()) return -1;
  if (held_.size() >= TRACE_DUE_BYTES) return 0;
  // Lines held since 5000 give 700 at 5300, and 0 once they are overdue.
  return static_cast<int>(std::clamp<int64_t>(held_since_ + TRACE_DUE_MS - sink_->now_ms(), 0, TRACE_DUE_MS));
}

void Trace::flush() {
  if (!on()) return;
  // Puts the run into held_ first, so that write_held() takes it along.
  end_stray_run();
  write_held();
}

// writing() and written() bracket each append, and a refused piece counts as written too. After a
// refusal the remaining lines are discarded, so the loop cannot retry forever.
void Trace::write_held() {
  bool written = true;
  while (written && !held_.empty()) {
    const std::string_view piece = held_.front();
    held_.writing(piece.size());
    written = sink_->append(piece);
    held_.written(piece.size());
  }
  held_.clear();
  if (!written) sink_.reset();
}

// Removes nothing from held_, so a later flush writes the same lines again. An open stray run is
// left out, since making its line would allocate.
void Trace::write_at_break() {
  TraceSink* sink = sink_.get();
  if (!sink) return;
  std::string_view pieces[2];
  const size_t count = held_.break_pieces(pieces);
  for (size_t i = 0; i < count; ++i) sink->append_at_break(pieces[i]);
}
