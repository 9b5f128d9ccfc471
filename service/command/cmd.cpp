#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include "service/command/command.h"

extern char** environ;

namespace quorin::command {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    // A blocked mask or an ignored signal would survive exec: the child
    // must be stoppable with SIGINT whatever this process blocks.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // dup2 clears close-on-exec on the target; everything above the three
  // standard streams is closed, also descriptors inherited without
  // close-on-exec from whoever started this process.
  void Redirect(int from, int to) { ::posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void CloseTheRest() { ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1); }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Prepares one standard stream: the child's end goes into setup, the
// parent's end (for a pipe not opened before) into parentEnd. childEnds keeps
// the child's descriptors open until the spawn is done.
Err prepareStream(Stream how, int target, SpawnSetup& setup, Fd& parentEnd, Fd openedChildEnd,
                  std::vector<Fd>& childEnds) {
  switch (how) {
    case Stream::Inherit:
      return nullptr;
    case Stream::Null: {
      Fd null(::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return errortypes::Errno();
      setup.Redirect(null.Get(), target);
      childEnds.push_back(std::move(null));
      return nullptr;
    }
    case Stream::Pipe: {
      if (openedChildEnd) {
        setup.Redirect(openedChildEnd.Get(), target);
        childEnds.push_back(std::move(openedChildEnd));
        return nullptr;
      }
      auto [pipe, err] = MakePipe();
      if (err) return err;
      bool childReads = target == STDIN_FILENO;
      Fd& child = childReads ? pipe.read : pipe.write;
      setup.Redirect(child.Get(), target);
      childEnds.push_back(std::move(child));
      parentEnd = std::move(childReads ? pipe.write : pipe.read);
      return nullptr;
    }
    case Stream::Stdout:
      // File actions run in order: standard output is already in place.
      if (target != STDERR_FILENO) return errortypes::Foreign("exec: only standard error can join standard output");
      setup.Redirect(STDOUT_FILENO, STDERR_FILENO);
      return nullptr;
  }
  return nullptr;
}

}  // namespace

Cmd::Cmd(std::string name, std::vector<std::string> args) : name_(std::move(name)), args_(std::move(args)) {}

Cmd Command(std::string name, std::vector<std::string> args) { return Cmd(std::move(name), std::move(args)); }

std::pair<Fd, Err> Cmd::OpenStdoutPipe() { return openOutputPipe(Stdout, childStdout_); }

std::pair<Fd, Err> Cmd::OpenStderrPipe() { return openOutputPipe(Stderr, childStderr_); }

std::pair<Fd, Err> Cmd::openOutputPipe(Stream& how, Fd& childEnd) {
  if (process_ || childEnd) return {Fd(), errortypes::Foreign("exec: pipe opened twice or after the start")};
  auto [pipe, err] = MakePipe();
  if (err) return {Fd(), err};
  how = Stream::Pipe;
  childEnd = std::move(pipe.write);
  return {std::move(pipe.read), nullptr};
}

Err Cmd::Start() {
  // Taken over first, so that every way out closes them.
  Fd openedStdout = std::move(childStdout_), openedStderr = std::move(childStderr_);
  if (process_) return errortypes::Foreign("exec: already started");
  SpawnSetup setup;
  std::vector<Fd> childEnds;
  if (Err err = prepareStream(Stdin, STDIN_FILENO, setup, stdin_, Fd(), childEnds)) return err;
  if (Err err = prepareStream(Stdout, STDOUT_FILENO, setup, stdout_, std::move(openedStdout), childEnds)) return err;
  if (Err err = prepareStream(Stderr, STDERR_FILENO, setup, stderr_, std::move(openedStderr), childEnds)) return err;

  setup.CloseTheRest();

  std::vector<char*> argv;
  argv.push_back(name_.data());
  for (std::string& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  bool searchPath = name_.find('/') == std::string::npos;
  int rc = searchPath ? ::posix_spawnp(&pid, name_.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ)
                      : ::posix_spawn(&pid, name_.c_str(), setup.Actions(), setup.Attr(), argv.data(), environ);
  if (rc != 0) {
    closePipes();
    if (searchPath && rc == ENOENT) {
      return errortypes::Foreign("exec: \"" + name_ + "\": executable file not found in $PATH");
    }
    return errortypes::Foreign("fork/exec " + name_ + ": " + std::generic_category().message(rc));
  }
  auto [process, err] = command::Process::Adopt(pid);
  if (err) {
    closePipes();
    return err;
  }
  process_ = std::move(process);
  return nullptr;
}

void Cmd::closePipes() {
  stdin_.Reset();
  stdout_.Reset();
  stderr_.Reset();
}

}  // namespace quorin::command
