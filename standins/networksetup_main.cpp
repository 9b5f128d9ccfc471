// networksetup: network locations, kept in networksetup.json of the state
// directory. Every call is recorded in the call log; subcommands listed in
// networksetup.fail fail without changing anything.
#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "standins/standins.h"

using namespace quorin::standins;
using Json = nlohmann::json;

namespace {

constexpr std::string_view program = "networksetup";

// The defaults are the state before anything is stored. The current location must stay one of all:
// switchTo accepts only known names and remove refuses the current one.
struct Locations {
  std::string current = "Automatic";
  std::vector<std::string> all = {"Automatic"};

  bool Has(const std::string& name) const {
    return std::find(all.begin(), all.end(), name) != all.end();
  }
};

// Without a state file the defaults apply. A missing key or a value of the wrong type is reported
// as corrupt rather than replaced by defaults.
Locations load(const LockedJson& file) {
  auto stored = file.Read();
  if (!stored) return {};
  try {
    return {stored->at("current").get<std::string>(),
            stored->at("locations").get<std::vector<std::string>>()};
  } catch (const Json::exception&) {
    throw Failure("corrupt location state");
  }
}

void store(const LockedJson& file, const Locations& locations) {
  file.Write({{"current", locations.current}, {"locations", locations.all}});
}

// Looks for the subcommand in networksetup.fail, one name per line with blanks around it ignored.
// The file is only read, so a listed subcommand keeps failing for as long as it is listed.
bool injectedFailure(const std::string& subcommand) {
  auto text = ReadFileIfExists(StateDir() / "networksetup.fail");
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // On a blank line the search gives npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    line.erase(0, line.find_first_not_of(" \t"));
    if (line == subcommand) return true;
  }
  return false;
}

// Returns the exit status so that callers can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "** Error: " << message << '\n';
  return 1;
}

int getCurrent(const std::vector<std::string>&) {
  LockedJson file(program, LockedJson::Mode::Shared);
  std::cout << load(file).current << '\n';
  return 0;
}

int list(const std::vector<std::string>&) {
  LockedJson file(program, LockedJson::Mode::Shared);
  for (const auto& name : load(file).all) std::cout << name << '\n';
  return 0;
}

// The exclusive lock spans the check, the change and the store, so two concurrent calls cannot
// both create the same name. A second argument passes the count check in run but is not used here.
int create(const std::vector<std::string>& args) {
  LockedJson file(program, LockedJson::Mode::Exclusive);
  auto locations = load(file);
  if (locations.Has(args[0])) return fail("A location named " + args[0] + " already exists.");
  locations.all.push_back(args[0]);
  store(file, locations);
  return 0;
}

// Runs change on the locations when `name` is one of them and stores the
// result when change succeeds.
int changeNamed(const std::string& name, const std::function<int(Locations&)>& change) {
  LockedJson file(program, LockedJson::Mode::Exclusive);
  auto locations = load(file);
  if (!locations.Has(name)) return fail(name + " location not found.");
  // Printed before change runs, so deleting the current location prints this line to stdout and
  // still fails.
  std::cout << "found it!\n";
  const int status = change(locations);
  if (status == 0) store(file, locations);
  return status;
}

int switchTo(const std::vector<std::string>& args) {
  return changeNamed(args[0], [&](Locations& locations) {
    locations.current = args[0];
    return 0;
  });
}

int remove(const std::vector<std::string>& args) {
  return changeNamed(args[0], [&](Locations& locations) {
    // A non-zero status makes changeNamed skip the store, so the state file stays as it was.
    if (locations.current == args[0]) return fail("The current location cannot be deleted.");
    std::erase(locations.all, args[0]);
    return 0;
  });
}

// The bounds count the arguments after the subcommand's own name.
struct Subcommand {
  size_t minArgs;
  size_t maxArgs;
  int (*run)(const std::vector<std::string>&);
};

// The table is allocated once and not freed, so no destructor runs for it at exit.
const std::map<std::string, Subcommand, std::less<>>& subcommands() {
  static const auto* table = new std::map<std::string, Subcommand, std::less<>>{
      {"-getcurrentlocation", {0, 0, getCurrent}},
      {"-listlocations", {0, 0, list}},
      // The optional second argument of -createlocation ("populate") fills
      // the new location with the services; this stand-in has none.
      {"-createlocation", {1, 2, create}},
      {"-switchtolocation", {1, 1, switchTo}},
      {"-deletelocation", {1, 1, remove}},
  };
  return *table;
}

// The call is recorded before any check, so refused calls appear in the log too. The argument
// count is checked next, which lets the functions in the table use args[0] without a check of
// their own.
int run(const std::vector<std::string>& args) {
  RecordCall(program, args);
  if (args.empty()) return fail("The parameters were not valid.");
  auto it = subcommands().find(args[0]);
  if (it == subcommands().end()) return fail(args[0] + " is not a valid command.");
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const auto& sub = it->second;
  if (rest.size() < sub.minArgs || rest.size() > sub.maxArgs) {
    return fail("The parameters were not valid.");
  }
  // Comes after validation and before the subcommand runs, so an injected failure neither prints
  // "found it!" nor touches the state.
  if (injectedFailure(args[0])) return fail("injected failure of " + args[0]);
  return sub.run(rest);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = Arguments(argc, argv);
  return RunTool(program, [&] { return run(args); });
}
