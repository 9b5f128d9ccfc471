// scutil: reads commands from stdin, one per line, as the macOS tool does
// when its input is not a terminal.
#include <iostream>
#include <limits>
#include <string>

#include "standins/scutil.h"
#include "standins/standins.h"

using namespace quorin::standins;

namespace {

int run(int argc) {
  if (argc > 1) throw Failure("only the command language on stdin is offered");
  if (StateFileExists("scutil.fail")) {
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
