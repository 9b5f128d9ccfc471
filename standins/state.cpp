/*
 * Finds and creates the state directory, reads descriptors and files to their end, and turns
 * failures into an exit status. The helpers throw Failure carrying the system's error text, and
 * RunTool catches it around the tool's body. ReadFileIfExists builds on ReadAll and treats a
 * missing file as a normal result, not a failure.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "standins/standins.h"

namespace quorin::standins {

namespace fs = std::filesystem;

fs::path StateDir() {
  const char* env = std::getenv("QUORIN_STANDINS_DIR");
  // An empty variable counts as unset; an empty path would name no directory.
  fs::path dir = env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/var/lib/quorin-standins");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Failure("cannot create " + dir.string() + ": " + ec.message());
  return dir;
}

void ReadAll(int fd, std::string_view what, const std::function<void(std::string_view)>& chunk) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return;
    if (n < 0) {
      // A signal that interrupts the read before data arrives is no error, so the read is
      // repeated.
      if (errno == EINTR) continue;
      throw Failure("cannot read " + std::string(what) + ": " + std::strerror(errno));
    }
    chunk(std::string_view(buf, static_cast<size_t>(n)));
  }
}

std::optional<std::string> ReadFileIfExists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw Failure("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  std::string text;
  try {
    ReadAll(fd, path.string(), [&](std::string_view chunk) { text += chunk; });
  } catch (const Failure&) {
    ::close(fd);
    // ReadAll leaves the descriptor open when it throws, so it is closed here before the failure
    // travels on.
    throw;
  }
  ::close(fd);
  return text;
}

bool StateFileExists(std::string_view name) {
  return fs::exists(StateDir() / name);
}

int RunTool(std::string_view program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure& e) {
    // Flushed first so that output already produced comes before the error when both streams share
    // a destination.
    std::cout.flush();
    std::cerr << program << ": " << e.what() << '\n';
    return 1;
  }
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc 0 the start offset is 0 too, giving an empty range instead of a reversed one.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace quorin::standins
