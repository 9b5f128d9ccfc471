// Helpers for the tests of the code that drives the system tools: they run
// inside the sandbox, against the stand-ins installed there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "service/command/command.h"
#include "service/utils/fake_clock.h"
#include "service/utils/testing_helpers.h"
#include "service/utils/utils.h"

namespace quorin::utils::tool_testing {

using testing_helpers::ReadAll;
using testing_helpers::WriteText;
using utils::testing::FakeClock;

inline const std::string kStandinState = "/var/lib/quorin-standins/";
inline const std::string kScutil = "/usr/sbin/scutil";

// Every case changes the machine's fixed paths: only a sandbox may see that.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getppid(), 1) << "not inside a sandbox: run the tests through ctest"; }
};

// The recorders' call log: one line per call, program and arguments TAB-separated.
inline std::vector<std::string> Calls() {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(kStandinState + "calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void ClearCalls() { WriteText(kStandinState + "calls.log", ""); }

inline std::vector<std::string> CallsOf(const std::string& program) {
  std::vector<std::string> out;
  for (const std::string& line : Calls()) {
    if (line.starts_with(program + "\t")) out.push_back(line);
  }
  return out;
}

struct Logged {
  log::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Collects the entries of the process-wide logger from its creation on.
class LogCapture {
 public:
  LogCapture() {
    static std::once_flag added;
    std::call_once(added, [] { log::Std().AddHook(sink()); });
    std::lock_guard lock(sink()->mu);
    sink()->entries.clear();
  }

  std::vector<Logged> Entries() const {
    std::lock_guard lock(sink()->mu);
    return sink()->entries;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Logged& entry : Entries()) out.push_back(entry.message);
    return out;
  }

 private:
  struct Sink final : log::Hook {
    std::mutex mu;
    std::vector<Logged> entries;
    std::vector<log::Level> Levels() const override {
      return {log::Level::Panic, log::Level::Fatal, log::Level::Error, log::Level::Warn, log::Level::Info};
    }
    void Fire(const log::Entry& entry) override {
      Logged logged{entry.level, entry.message, {}};
      for (const auto& [key, value] : entry.fields) logged.fields[key] = value.Text();
      std::lock_guard lock(mu);
      entries.push_back(std::move(logged));
    }
  };
  static std::shared_ptr<Sink> sink() {
    static auto* sink = new std::shared_ptr<Sink>(std::make_shared<Sink>());
    return *sink;
  }
};

// Runs the stand-in scutil itself with the command lines between "open" and
// "quit", to set up or look at the store without the code under test.
inline std::string ScutilDirect(const std::vector<std::string>& lines) {
  std::string input = "open\n";
  for (const std::string& line : lines) input += line + "\n";
  input += "quit\n";
  command::Cmd cmd = command::Command(std::filesystem::exists(kScutil + ".standin") ? kScutil + ".standin" : kScutil, {});
  cmd.Stdin = command::Stream::Pipe;
  cmd.Stdout = command::Stream::Pipe;
  auto [out, err] = command::Run(cmd, input);
  EXPECT_EQ(err, nullptr) << (err ? err->Text() : "");
  return out;
}

// Lines that set key to a DNS dictionary, with the VPN's marker when marked.
inline std::vector<std::string> SetDnsLines(const std::string& key, const std::string& servers,
                                            const std::string& domains, bool marked) {
  std::vector<std::string> lines{"d.init", "d.add ServerAddresses * " + servers, "d.add SearchDomains * " + domains};
  if (marked) lines.push_back("d.add Quorin true");
  lines.push_back("set " + key);
  return lines;
}

// Puts a recorder in front of the stand-in scutil: from then on the input of
// every run is kept, in order.
inline void RecordScutilRuns() {
  std::filesystem::rename(kScutil, kScutil + ".standin");
  WriteText(kScutil,
            "#!/bin/bash\n"
            "log=" + kStandinState + "scutil.runs\n"
            "tee -a \"$log\" | " + kScutil + ".standin \"$@\"\n"
            "status=${PIPESTATUS[1]}\n"
            "printf -- '----\\n' >> \"$log\"\n"
            "exit \"$status\"\n");
  std::filesystem::permissions(kScutil, std::filesystem::perms(0755));
}

// Puts a scutil in front of the stand-in whose runs that list the store
// hang while hangFile exists (10 s at most), each noting its hang in
// enteredFile first; every other run goes straight through.
inline void HangScutilListings(const std::string& hangFile, const std::string& enteredFile) {
  std::filesystem::rename(kScutil, kScutil + ".standin");
  WriteText(kScutil,
            "#!/bin/bash\n"
            "input=$(cat)\n"
            "if grep -qx list <<<\"$input\"; then\n"
            "  echo >>'" + enteredFile + "'\n"
            "  for i in $(seq 200); do [ -e '" + hangFile + "' ] || break; sleep 0.05; done\n"
            "fi\n"
            "printf '%s\\n' \"$input\" | exec " + kScutil + ".standin \"$@\"\n");
  std::filesystem::permissions(kScutil, std::filesystem::perms(0755));
}

// The input of each recorded run.
inline std::vector<std::string> ScutilRuns() {
  std::vector<std::string> runs;
  const std::string all = ReadAll(kStandinState + "scutil.runs");
  const std::string separator = "----\n";
  for (std::size_t start = 0, end; (end = all.find(separator, start)) != std::string::npos;
       start = end + separator.size()) {
    runs.push_back(all.substr(start, end - start));
  }
  return runs;
}

inline void ClearScutilRuns() { WriteText(kStandinState + "scutil.runs", ""); }

}  // namespace quorin::utils::tool_testing
