/*
 * Reads the program's arguments in one pass from left to right, where the last -dev decides. The
 * pass stops at the first argument that is no option, at a request for help or at the first error;
 * the last two print the usage and set exitStatus.
 */
#include <array>

#include "service/main/main.h"

namespace quorin::main {
namespace {

constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};

void printUsage(std::string_view program, std::ostream& out) {
  out << "Usage of " << program << ":\n  -dev\n    \tdevelopment mode\n";
}

bool oneOf(std::string_view value, std::span<const std::string_view> values) {
  for (std::string_view v : values) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

CommandLine ParseCommandLine(std::span<const char* const> args, std::ostream& usage) {
  CommandLine line;
  const std::string_view program = args.empty() ? "quorin-service" : args[0];
  // dev keeps what earlier arguments set: "-dev -x" comes back with dev true and exit status 2, so
  // a caller must look at exitStatus first.
  auto fail = [&](const std::string& why) {
    usage << why << "\n";
    printUsage(program, usage);
    line.exitStatus = 2;
    return line;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The options end at the first argument that is none, and after "--".
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    // "---dev" leaves "-dev" here, which the next check refuses.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    // "-dev=" yields an empty value, which differs from none: it is in neither list and fails,
    // while plain "-dev" means true.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program, usage);
      line.exitStatus = 0;
      return line;
    }
    if (name != "dev") return fail("flag provided but not defined: -" + std::string(name));
    if (!value || oneOf(*value, kTrue)) {
      line.dev = true;
    } else if (oneOf(*value, kFalse)) {
      line.dev = false;
    } else {
      return fail("invalid boolean value \"" + std::string(*value) + "\" for -dev: parse error");
    }
  }
  return line;
}

}  // namespace quorin::main
