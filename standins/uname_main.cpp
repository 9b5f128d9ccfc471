// uname: a Darwin kernel. The release is 21.6.0 unless the state file
// uname-r names another one.
#include <unistd.h>

#include <iostream>

#include "standins/standins.h"

using namespace quorin::standins;

namespace {

std::string release() {
  auto text = ReadFileIfExists(StateDir() / "uname-r");
  if (!text) return "21.6.0";
  // For 17.7.0 and a line feed, the last kept index is 5 and erasing starts at 6. If the text is
  // all blanks, npos + 1 wraps to 0 and everything is erased.
  text->erase(text->find_last_not_of(" \t\r\n") + 1);
  return *text;
}

std::string hostName() {
  // Zeroed and passed one byte short, so the name stays terminated even if it is truncated.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Options only set flags, and printing follows afterwards in a fixed order, so -rs and -sr give
// the same line.
int run(int argc, char** argv) {
  // Fields in the order the real tool prints them.
  bool sysname = false, node = false, rel = false, version = false, machine = false, processor = false;
  int opt;
  while ((opt = ::getopt(argc, argv, "amnprsv")) != -1) {
    switch (opt) {
      // Leaves processor out; that field appears only with -p.
      case 'a': sysname = node = rel = version = machine = true; break;
      case 'm': machine = true; break;
      case 'n': node = true; break;
      case 'p': processor = true; break;
      case 'r': rel = true; break;
      case 's': sysname = true; break;
      case 'v': version = true; break;
      default: std::cerr << "usage: uname [-amnprsv]\n"; return 1;
    }
  }
  // getopt leaves optind at the first operand, and operands are rejected.
  if (optind < argc) {
    std::cerr << "usage: uname [-amnprsv]\n";
    return 1;
  }
  if (!(node || rel || version || machine || processor)) sysname = true;
  // Read whichever fields are wanted, so a uname-r that exists but cannot be opened fails even a
  // plain uname.
  const std::string r = release();
  std::vector<std::string> fields;
  if (sysname) fields.push_back("Darwin");
  if (node) fields.push_back(hostName());
  if (rel) fields.push_back(r);
  if (version) {
    fields.push_back("Darwin Kernel Version " + r +
                     ": Mon Jan  1 00:00:00 PST 2024; root:xnu/RELEASE_X86_64");
  }
  if (machine) fields.push_back("x86_64");
  if (processor) fields.push_back("i386");
  for (size_t i = 0; i < fields.size(); ++i) std::cout << (i ? " " : "") << fields[i];
  std::cout << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A Failure thrown while reading the release ends here as a message and exit status 1.
  return RunTool("uname", [&] { return run(argc, argv); });
}
