// scutil: reads commands from stdin, one per line, as the macOS tool does
// when its input is not a terminal.
#include <charconv>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include "standins/scutil.h"
#include "standins/standins.h"

using namespace quorin::standins;

namespace {

constexpr std::string_view failFile = "scutil.fail";

// Fault injection through scutil.fail: empty, every run fails; a number N,
// the Nth run from now fails once and the file goes away. The countdown
// happens under the store's lock so that concurrent runs count each run once.
bool injectedFailure() {
  if (!StateFileExists(failFile)) return false;
  LockedJson store("scutil", LockedJson::Mode::Exclusive);
  const auto path = StateDir() / failFile;
  const auto text = ReadFileIfExists(path);
  if (!text) return false;
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return true;
  const std::string_view count = std::string_view(*text).substr(first, text->find_last_not_of(" \t\r\n") + 1 - first);
  unsigned long runs = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), runs);
  if (ec != std::errc() || end != count.data() + count.size() || runs == 0) {
    throw Failure(std::string(failFile) + " holds neither nothing nor a run count: " + std::string(count));
  }
  if (runs == 1) {
    std::filesystem::remove(path);
    return true;
  }
  std::ofstream out(path, std::ios::trunc);
  out << runs - 1 << '\n';
  if (!out.flush()) throw Failure("cannot write " + path.string());
  return false;
}

int run(int argc) {
  if (argc > 1) throw Failure("only the command language on stdin is offered");
  if (injectedFailure()) {
    // Reading all input first lets the caller see the exit status rather
    // than a broken pipe.
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
    throw Failure("injected failure");
  }
  scutil::Session session(std::cout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!session.Execute(scutil::SplitLine(line))) break;
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char**) {
  return RunTool("scutil", [argc] { return run(argc); });
}
