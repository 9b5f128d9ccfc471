/*
 * Runs tools as child processes against a temporary directory and collects their exit status and
 * output through files. SetUp has to run first, since root_ holds both the state directory and a
 * numbered directory for each child. Start writes the input, builds arguments and environment and
 * spawns the child; Wait reaps it and then reads what it wrote. The state helpers work on the same
 * directory the child is given.
 */
#include "standins/testing.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quorin::standins::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty, so Calls returns no lines when no log exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // A failed assertion leaves only this function; the caller carries on with the test marked as
  // failed.
  ASSERT_TRUE(out.good()) << path;
}

fs::path binDir() {
  const char* bin = std::getenv("QUORIN_STANDINS_BIN");
  if (bin == nullptr) ADD_FAILURE() << "QUORIN_STANDINS_BIN is not set";
  return bin == nullptr ? fs::path(".") : fs::path(bin);
}

// A bare name is one of the stand-ins; a path is used as it is.
fs::path toolPath(std::string_view tool) {
  return tool.find('/') == std::string_view::npos ? binDir() / tool : fs::path(tool);
}

}  // namespace

void StandinsTest::SetUp() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
  // finished name is copied to root_ afterwards.
  std::string templ = (fs::temp_directory_path() / "standins-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  root_ = templ;
  fs::create_directory(StateDir());
}

void StandinsTest::TearDown() { fs::remove_all(root_); }

StandinsTest::Child StandinsTest::Start(std::string_view tool, const std::vector<std::string>& args,
                                        std::string_view input) {
  Child child;
  // The counter gives children that run at the same time separate files: io-0, io-1 and so on.
  child.io = root_ / ("io-" + std::to_string(children_++));
  fs::create_directory(child.io);
  writeFile(child.io / "in", input);

  const std::string program = toolPath(tool).string();
  std::vector<std::string> argStrings{std::string(tool)};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  const char* path = std::getenv("PATH");
  // These two entries replace the inherited ones, which the loop below skips. Putting binDir first
  // in PATH lets a shell started as a child find the tools by bare name.
  std::vector<std::string> envStrings{
      "QUORIN_STANDINS_DIR=" + StateDir().string(),
      "PATH=" + binDir().string() + ":" + (path == nullptr ? "/usr/bin:/bin" : path)};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("QUORIN_STANDINS_DIR=") && !entry.starts_with("PATH=")) {
      envStrings.emplace_back(entry);
    }
  }
  // The arrays must end in a null pointer and point into the strings themselves, so those vectors
  // must stay alive and unchanged until the spawn.
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files in place of pipes let a child write any amount before Wait is called, without blocking
  // on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 0, (child.io / "in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (child.io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (child.io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number directly and does not search PATH, hence the resolved
  // program path.
  int rc = posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "cannot start " << program;
  if (rc != 0) child.pid = -1;
  return child;
}

Result StandinsTest::Wait(const Child& child) {
  Result result;
  // Passing -1 to waitpid would reap an arbitrary child, so a failed start returns the default
  // result here.
  if (child.pid < 0) return result;
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      return result;
    }
  }
  // A child ended by a signal keeps the status -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readFile(child.io / "out");
  result.err = readFile(child.io / "err");
  return result;
}

Result StandinsTest::Run(std::string_view tool, const std::vector<std::string>& args, std::string_view input) {
  return Wait(Start(tool, args, input));
}

void StandinsTest::WriteState(std::string_view name, std::string_view content) const {
  writeFile(StateDir() / name, content);
}

std::string StandinsTest::ReadState(std::string_view name) const { return readFile(StateDir() / name); }

std::vector<std::string> StandinsTest::Calls() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadState("calls.log"));
  // The line feed that ends the log adds no empty entry.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorin::standins::testing
