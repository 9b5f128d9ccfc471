/*
 * Appends a line per call to calls.log in the state directory, the program and its arguments
 * separated by tabs. RecordCall escapes each field first, so a tab or line feed found in the log
 * is a separator and not part of an argument.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "standins/standins.h"

namespace quorin::standins {

// The backslash is doubled so that the escapes stay unambiguous: a tab becomes \t, a literal
// backslash followed by t becomes \\t.
std::string EscapeCallField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (char c : field) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

void RecordCall(std::string_view program, const std::vector<std::string>& args) {
  std::string line = EscapeCallField(program);
  for (const auto& arg : args) line += '\t' + EscapeCallField(arg);
  line += '\n';
  const auto path = StateDir() / "calls.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
  // One write per line: O_APPEND keeps concurrent callers' lines whole.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // close may change errno, so the value from write is kept for the message.
  int writeErrno = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) {
    throw Failure("cannot append to " + path.string() + ": " +
                  (n < 0 ? std::strerror(writeErrno) : "short write"));
  }
}

}  // namespace quorin::standins
