// Shared pieces of the Linux stand-ins for the macOS tools: where their state
// lives, how state files are locked and replaced, and the call log.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin::standins {

// A failure that ends the tool: main prints it on stderr and exits 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// $QUORIN_STANDINS_DIR, or /var/lib/quorin-standins; created when missing.
std::filesystem::path StateDir();

// Reads fd to its end, handing each chunk to `chunk`; Failure names `what`.
void ReadAll(int fd, std::string_view what, const std::function<void(std::string_view)>& chunk);

// The whole content of a file, or nullopt when it does not exist.
std::optional<std::string> ReadFileIfExists(const std::filesystem::path& path);

// True when the state directory holds the file `name`.
bool StateFileExists(std::string_view name);

// Appends one line to calls.log: the program name and each argument,
// separated by TAB; backslash, TAB and line feed inside a field are written
// as \\, \t and \n so that every call stays one line.
void RecordCall(std::string_view program, const std::vector<std::string>& args);

// The escaped form of one field of a call log line.
std::string EscapeCallField(std::string_view field);

// A JSON state file <name>.json guarded by flock on <name>.lock for as long
// as the object lives. Writers hold the lock exclusively and replace the file
// by rename, so readers never see a half-written store.
class LockedJson {
 public:
  enum class Mode { Shared, Exclusive };
  LockedJson(std::string_view name, Mode mode);
  ~LockedJson();
  LockedJson(const LockedJson&) = delete;
  LockedJson& operator=(const LockedJson&) = delete;

  // nullopt when the file does not exist yet; Failure when it does not parse.
  std::optional<nlohmann::json> Read() const;
  // Only with Mode::Exclusive.
  void Write(const nlohmann::json& value) const;

 private:
  std::filesystem::path path_;
  int lockFd_ = -1;
};

// Runs a tool's body; a Failure becomes "<program>: <message>" on stderr and
// exit status 1.
int RunTool(std::string_view program, const std::function<int()>& body);

// argv[1..] as strings.
std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace quorin::standins
