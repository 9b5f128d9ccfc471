// Helpers for this package's tests. They write the real profiles directory,
// so they refuse to run outside the test sandbox.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "service/sprofile/sprofile.h"
#include "service/utils/testing_helpers.h"

namespace quorin::sprofile::testing_helpers {

inline std::string InDir(const std::string& name) { return GetPath() + "/" + name; }

using utils::testing_helpers::ExpectError;
using utils::testing_helpers::ModeOf;
using utils::testing_helpers::WriteText;
inline std::string ReadText(const std::string& path) { return utils::testing_helpers::ReadAll(path); }

inline std::vector<std::string> DirNames() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(GetPath())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every test starts from an empty profiles directory (mode 0755, as start-up
// makes it), an empty cache and the usual file-creation mask.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getppid(), 1) << "these tests write /var/lib: run them in the sandbox (ctest)";
    ::umask(022);
    std::filesystem::remove_all(GetPath());
    std::filesystem::create_directories(GetPath());
    std::filesystem::permissions(GetPath(), std::filesystem::perms(0755));
    ASSERT_EQ(Reload(false), nullptr);
  }
};

// Records the Error entries logged while it is installed, and runs onEntry
// for each on the logging thread.
class ErrorLog final : public log::Hook {
 public:
  struct Seen {
    std::string message;
    std::string path;
    std::string error;
  };

  static std::shared_ptr<ErrorLog> Install() {
    auto hook = std::make_shared<ErrorLog>();
    log::Std().AddHook(hook);
    return hook;
  }

  std::vector<log::Level> Levels() const override { return {log::Level::Error}; }
  void Fire(const log::Entry& e) override {
    Seen seen{e.message, fieldText(e, "path"), fieldText(e, "error")};
    std::function<void(const Seen&)> hook;
    {
      std::lock_guard hold(lock_);
      entries_.push_back(seen);
      hook = onEntry;
    }
    if (hook) hook(seen);
  }
  std::vector<Seen> Entries() {
    std::lock_guard hold(lock_);
    return entries_;
  }

  std::function<void(const Seen&)> onEntry;

 private:
  static std::string fieldText(const log::Entry& e, const std::string& key) {
    auto it = e.fields.find(key);
    return it == e.fields.end() ? "" : it->second.Text();
  }

  std::mutex lock_;
  std::vector<Seen> entries_;
};

}  // namespace quorin::sprofile::testing_helpers
