/*
 * Turns a log entry into text: time, level tag, message, fields, then error text on lines of its
 * own. The console and file forms share formatEntry and differ only in the gap, so a change there
 * reaches both.
 */
#include <fmt/chrono.h>

#include "service/logger/internal.h"

namespace quorin::logger {
namespace {

std::string formatEntry(const log::Entry& entry, std::string_view gap) {
  std::string out = formatTime(entry.time) + formatLevel(entry.level);
  out += gap;
  out += entry.message;
  std::string errorText;
  // Fields keep the container's order; "error" is held back, so its lines follow even the fields
  // sorted after it.
  for (const auto& [key, value] : entry.fields) {
    if (key == "error") {
      errorText = value.Text();
      continue;
    }
    out += gap;
    out += key;
    out += '=';
    out += value.Literal();
  }
  if (!errorText.empty()) {
    out += '\n';
    out += errorText;
  }
  // out starts with the time stamp, so back() never meets an empty string.
  if (out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point time) {
  return fmt::format("[{:%Y-%m-%d %H:%M:%S}]", fmt::localtime(std::chrono::system_clock::to_time_t(time)));
}

std::string formatLevel(log::Level level) {
  switch (level) {
    case log::Level::Panic:
      return "[PANC]";
    case log::Level::Fatal:
      return "[FATL]";
    case log::Level::Error:
      return "[ERRO]";
    case log::Level::Warn:
      return "[WARN]";
    case log::Level::Info:
      return "[INFO]";
    case log::Level::Debug:
    case log::Level::Trace:
      break;
  }
  return "";
}

std::string format(const log::Entry& entry) { return formatEntry(entry, "  "); }

std::string formatPlain(const log::Entry& entry) { return formatEntry(entry, " "); }

}  // namespace quorin::logger
