/*
 * Delivers log events to one replaceable process-wide sink, or to stderr when none is installed.
 * The sink sits behind a shared pointer in a mutex-guarded slot; a logging call copies the pointer
 * under the lock and runs the sink after releasing it, so a sink may log or be replaced during a
 * call.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>

namespace zetrel::core {

namespace {

bool needs_quotes(std::string_view value) noexcept {
  if (value.empty()) return true;
  // Unsigned, so that bytes from 0x80 up are not taken for negative control characters; UTF-8 text
  // stays unquoted.
  for (unsigned char c : value) {
    if (c <= 0x20 || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void append_quoted(std::string_view value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          // Two digits, high nibble first: byte 0x1b becomes \x1b.
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// One write per line, so that lines from concurrent events never interleave
// within a line.
void write_stderr(const LogEvent& event) {
  std::string line = format_log_event(event);
  line += '\n';
  std::string_view rest = line;
  // write may accept only part of the line or be interrupted by a signal; the loop goes on with
  // what remains.
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const LogSink> sink;
};

// The slot is created on first use, which the language makes thread-safe, so logging also works
// during static initialisation.
SinkSlot& slot() {
  // Never destroyed: events may be logged while static destructors run.
  static SinkSlot* s = new SinkSlot;
  return *s;
}

std::shared_ptr<const LogSink> current_sink() {
  SinkSlot& s = slot();
  std::lock_guard lock(s.mutex);
  return s.sink;
}

}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
  }
  return "unknown";
}

// With duplicate names the first field wins. The pointer refers into this event and lives no
// longer than its field.
const std::string* LogEvent::field(std::string_view name) const noexcept {
  for (const LogField& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void set_log_sink(LogSink sink) {
  std::shared_ptr<const LogSink> next;
  // An empty function leaves the pointer null, which log_event takes as the choice of stderr.
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  SinkSlot& s = slot();
  std::shared_ptr<const LogSink> previous;
  {
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.sink, std::move(next));
  }
  // `previous` is released here, outside the lock: destroying a sink may run
  // arbitrary code (a Python object's release, for one).
}

void log_event(const LogEvent& event) {
  // This copy of the pointer keeps the sink alive until the call returns, even if another thread
  // replaces it meanwhile.
  if (auto sink = current_sink()) {
    (*sink)(event);
  } else {
    write_stderr(event);
  }
}

void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields) {
  log_event(LogEvent{level, std::string(target), std::string(message), std::vector<LogField>(fields)});
}

// A warning from "zetrel.x" with message "slow" and fields n = 3 and path = "a b" becomes: zetrel
// warning zetrel.x: slow n=3 path="a b"
std::string format_log_event(const LogEvent& event) {
  std::string out = "zetrel ";
  out += log_level_name(event.level);
  out += ' ';
  out += event.target;
  out += ": ";
  out += event.message;
  for (const LogField& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (needs_quotes(f.value)) {
      append_quoted(f.value, out);
    } else {
      out += f.value;
    }
  }
  return out;
}

}  // namespace zetrel::core
