/*
 * Runs a table of argument lists through ParseCommandLine and compares the flag, the exit status
 * and the printed text. A row with text to print also expects the usage under the program's name,
 * and a row without expects silence.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "service/main/main.h"

namespace quorin::main {
namespace {

using ::testing::HasSubstr;

struct LineCase {
  std::vector<const char*> args;
  bool dev;
  std::optional<int> exitStatus;
  const char* printed;  // empty: nothing
};

TEST(CommandLine, Table) {
  const char* usage = "  -dev\n    \tdevelopment mode\n";
  const std::vector<LineCase> cases = {
      {{}, false, std::nullopt, ""},
      {{"-dev"}, true, std::nullopt, ""},
      {{"--dev"}, true, std::nullopt, ""},
      {{"-dev=true"}, true, std::nullopt, ""},
      {{"-dev=false"}, false, std::nullopt, ""},
      {{"-dev", "-dev=0"}, false, std::nullopt, ""},
      {{"-dev=yes"}, false, 2, "invalid boolean value \"yes\" for -dev"},
      {{"-dev="}, false, 2, "invalid boolean value \"\" for -dev"},
      {{"-verbose"}, false, 2, "flag provided but not defined: -verbose"},
      {{"---dev"}, false, 2, "bad flag syntax: ---dev"},
      {{"-h"}, false, 0, usage},
      {{"-help"}, false, 0, usage},
      {{"--help"}, false, 0, usage},
      // The options end at the first other argument and after "--".
      {{"extra", "-dev"}, false, std::nullopt, ""},
      {{"--", "-dev"}, false, std::nullopt, ""},
      {{"-dev", "-"}, true, std::nullopt, ""},
  };
  for (const LineCase& c : cases) {
    // The parser skips element 0 and uses it only for the usage heading; without it the first
    // option of a row would be lost.
    std::vector<const char*> args{"/usr/local/bin/quorin-service"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::ostringstream printed;
    CommandLine line = ParseCommandLine(args, printed);
    // Only the first argument labels a failure, so the rows that begin with a plain "-dev" share
    // one label.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.dev, c.dev) << name;
    EXPECT_EQ(line.exitStatus, c.exitStatus) << name;
    if (*c.printed == '\0') {
      EXPECT_EQ(printed.str(), "") << name;
    } else {
      EXPECT_THAT(printed.str(), HasSubstr(c.printed)) << name;
      EXPECT_THAT(printed.str(), HasSubstr(std::string("Usage of /usr/local/bin/quorin-service:\n") + usage)) << name;
    }
  }
}

}  // namespace
}  // namespace quorin::main
