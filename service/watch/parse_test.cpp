/*
 * Feeds parseDns sample answers of the store tool, whole and malformed, and compares both
 * resulting lists, including the order of their items.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/watch/internal.h"

namespace quorin::watch {
namespace {

using List = std::vector<std::string>;

struct Case {
  const char* name;
  std::string data;
  List domains;
  List addresses;
};

TEST(ParseDns, ReadsTheTwoArraysAsTheToolPrintsThem) {
  const std::vector<Case> cases = {
      {"no such key", "No such key", {}, {}},
      {"empty", "", {}, {}},
      {"one line", "<dictionary> {", {}, {}},
      {"no arrays", "<dictionary> {\n  DomainName : example.com\n  Quorin : true\n}", {}, {}},
      {"both arrays in order",
       "<dictionary> {\n"
       "  SearchDomains : <array> {\n    0 : corp.example\n    1 : example.com\n  }\n"
       "  ServerAddresses : <array> {\n    0 : 10.8.0.1\n    1 : 10.8.0.2\n  }\n"
       "}",
       {"corp.example", "example.com"},
       {"10.8.0.1", "10.8.0.2"}},
      {"IPv6 servers left out",
       "<dictionary> {\n  ServerAddresses : <array> {\n    0 : fd00::1\n    1 : 10.8.0.1\n  }\n}",
       {},
       {"10.8.0.1"}},
      {"other arrays skipped to their end",
       "<dictionary> {\n  SupplementalMatchDomains : <array> {\n    0 : 10.9.9.9\n  }\n"
       "  ServerAddresses : <array> {\n    0 : 10.8.0.1\n  }\n}",
       {},
       {"10.8.0.1"}},
      {"an array named Quorin is never read",
       "<dictionary> {\n  Quorin : <array> {\n    0 : 10.9.9.9\n  }\n"
       "  ServerAddresses : <array> {\n    0 : 10.8.0.1\n  }\n}",
       {},
       {"10.8.0.1"}},
      {"item lines without a colon skipped",
       "<dictionary> {\n  ServerAddresses : <array> {\n    stray\n    0 : 10.8.0.1\n  }\n}",
       {},
       {"10.8.0.1"}},
      // The last line closes the dictionary: it is never read, whatever it holds.
      {"first and last lines never read",
       "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 10.8.0.1\n    1 : 10.8.0.2",
       {},
       {"10.8.0.1"}},
  };
  for (const Case& c : cases) {
    const ParsedDns parsed = parseDns(c.data);
    // The row's name is added to the message because a failed EXPECT does not stop the loop, and
    // several rows may fail in one run.
    EXPECT_EQ(parsed.searchDomains, c.domains) << c.name;
    EXPECT_EQ(parsed.serverAddresses, c.addresses) << c.name;
  }
}

}  // namespace
}  // namespace quorin::watch
