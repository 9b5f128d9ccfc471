#include "standins/testing.h"

namespace quorin::standins::testing {
namespace {

class NetworksetupTest : public StandinsTest {
 protected:
  Result Networksetup(const std::vector<std::string>& args) { return Run("networksetup", args); }
  std::string Current() { return Networksetup({"-getcurrentlocation"}).out; }
  std::string Locations() { return Networksetup({"-listlocations"}).out; }
};

// Walks through a full reset: create a spare location, switch to it, switch back and delete it.
// The switch back must come before the delete, since the current location cannot be deleted.
TEST_F(NetworksetupTest, ResetSequenceSwitchesAwayAndBack) {
  struct Step {
    std::vector<std::string> args;
    std::string out;
  };
  const Step steps[] = {
      {{"-getcurrentlocation"}, "Automatic\n"},
      {{"-createlocation", "quorin-reset"}, ""},
      {{"-switchtolocation", "quorin-reset"}, "found it!\n"},
      {{"-getcurrentlocation"}, "quorin-reset\n"},
      {{"-listlocations"}, "Automatic\nquorin-reset\n"},
      {{"-switchtolocation", "Automatic"}, "found it!\n"},
      {{"-deletelocation", "quorin-reset"}, "found it!\n"},
      {{"-listlocations"}, "Automatic\n"},
  };
  for (const auto& step : steps) {
    auto result = Networksetup(step.args);
    EXPECT_EQ(result.status, 0) << step.args[0] << ": " << result.err;
    EXPECT_EQ(result.out, step.out) << step.args[0];
  }
}

// The failing calls run one after another on the same state, so a single check at the end shows
// that none of them changed it.
TEST_F(NetworksetupTest, FailuresExitNonZeroAndChangeNothing) {
  // Gives the duplicate case a name to collide with, and makes the final list differ from the
  // default one.
  ASSERT_EQ(Networksetup({"-createlocation", "Spare"}).status, 0);
  const std::vector<std::string> failing[] = {
      {"-createlocation", "Spare"},           // exists already
      {"-switchtolocation", "Nowhere"},       // no such location
      {"-deletelocation", "Nowhere"},
      {"-deletelocation", "Automatic"},       // the current one
      {"-switchtolocation"},                  // argument missing
      {"-getcurrentlocation", "extra"},
      {"-frob"},
      {},
  };
  for (const auto& args : failing) {
    auto result = Networksetup(args);
    EXPECT_NE(result.status, 0) << (args.empty() ? "no arguments" : args[0]);
    EXPECT_NE(result.err, "");
  }
  EXPECT_EQ(Current(), "Automatic\n");
  EXPECT_EQ(Locations(), "Automatic\nSpare\n");
}

// The name travels as one argument and is matched whole, so "Home" does not find "Home Office".
TEST_F(NetworksetupTest, NameWithBlanksStaysWhole) {
  ASSERT_EQ(Networksetup({"-createlocation", "Home Office"}).status, 0);
  ASSERT_EQ(Networksetup({"-switchtolocation", "Home Office"}).status, 0);
  EXPECT_EQ(Current(), "Home Office\n");
  EXPECT_NE(Networksetup({"-switchtolocation", "Home"}).status, 0);
}

// The blanks around the second name in the file check that lines are trimmed. Creating is not
// listed and still works, which leaves quorin-reset in the final list.
TEST_F(NetworksetupTest, InjectedFailureOfNamedSubcommands) {
  WriteState("networksetup.fail", "-switchtolocation\n  -deletelocation \n");
  EXPECT_EQ(Networksetup({"-createlocation", "quorin-reset"}).status, 0);
  auto result = Networksetup({"-switchtolocation", "quorin-reset"});
  EXPECT_EQ(result.status, 1);
  // Empty output shows that the failure came before the location was looked up, as the name exists
  // and would have printed "found it!".
  EXPECT_EQ(result.out, "");
  EXPECT_NE(Networksetup({"-deletelocation", "quorin-reset"}).status, 0);
  EXPECT_EQ(Current(), "Automatic\n");
  EXPECT_EQ(Locations(), "Automatic\nquorin-reset\n");
}

// The second call fails because the location does not exist, yet it must be logged. A blank inside
// an argument stays as it is, since tabs separate the fields.
TEST_F(NetworksetupTest, EveryCallIsRecorded) {
  Networksetup({"-createlocation", "Home Office"});
  Networksetup({"-switchtolocation", "Nowhere"});
  Networksetup({"-getcurrentlocation"});
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "networksetup\t-createlocation\tHome Office",
                         "networksetup\t-switchtolocation\tNowhere",
                         "networksetup\t-getcurrentlocation",
                     }));
}

}  // namespace
}  // namespace quorin::standins::testing
