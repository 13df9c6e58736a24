#pragma once

// The library's logging facility: structured events (a level, a fixed
// message and named fields) handed to one process-wide sink. The default sink
// writes one line per event to stderr; an embedding layer installs its own
// sink to route events elsewhere (the Python module forwards them to Python's
// logging). The library logs rarely and only on paths that are already slow,
// so a call formats nothing until a sink looks at the event.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zetrel::core {

enum class LogLevel : std::uint8_t { Debug, Info, Warning, Error };

// "debug", "info", "warning", "error".
std::string_view log_level_name(LogLevel level) noexcept;

struct LogField {
  std::string name;
  std::string value;
  bool operator==(const LogField&) const = default;
};

struct LogEvent {
  LogLevel level = LogLevel::Info;
  // The component that emitted the event, as a dotted name
  // ("zetrel.segment_cache"); a sink may use it as a logger name.
  std::string target;
  // A fixed text per kind of event; variable details go in `fields`.
  std::string message;
  std::vector<LogField> fields;

  // The value of the field `name`, or nothing.
  const std::string* field(std::string_view name) const noexcept;
};

// Called for every event, possibly from several threads at once; a sink must
// be thread-safe. A sink may itself log (the facility holds no lock while a
// sink runs).
using LogSink = std::function<void(const LogEvent&)>;

// Replaces the process-wide sink; an empty function restores the default
// stderr sink. Events already being delivered finish on the old sink.
void set_log_sink(LogSink sink);

// Hands an event to the current sink.
void log_event(const LogEvent& event);
void log(LogLevel level, std::string_view target, std::string_view message,
         std::initializer_list<LogField> fields = {});

// The default sink's line for `event`, without the line feed:
// "zetrel <level> <target>: <message>" followed by " name=value" per field;
// a value that is empty or holds a space, a double quote, a backslash or a
// control character is written in double quotes with those escaped.
std::string format_log_event(const LogEvent& event);

}  // namespace zetrel::core
