/*
 * Runs one OpenVPN process for a profile, from writing its files to clearing its status. startOvpn
 * launches it and hands the rest to tasks that share a Run: two readers push lines into one queue,
 * a consumer parses them, a waiter cleans up after the exit, and an optional watchdog interrupts a
 * connect that takes too long. The process and run pointers are set and reset under stateLock,
 * where a launch is also tested against a stop.
 */
#include <signal.h>

#include <optional>
#include <tuple>

#include "lib/log/log.h"
#include "service/profile/internal.h"

namespace quorin::profile {
namespace {

// Whether the profile needs a credentials file for this run.
bool needsAuth(const Profile& p) {
  // A username without a password, or the reverse, does not count; either server key is enough by
  // itself.
  return (!p.Username.empty() && !p.Password.empty()) || !p.ServerBoxPublicKey.empty() ||
         !p.ServerPublicKey.empty();
}

}  // namespace

std::vector<std::string> openvpnArgs(const std::string& conf, const std::string& up, const std::string& down,
                                     const std::string& block, const std::string& auth) {
  // --client after the file: whatever the profile says, OpenVPN is a TLS
  // client that pulls its settings and never waits for a peer.
  std::vector<std::string> args = {"--config",       conf,  "--client", "--verb", "2",   "--script-security", "2",
                                   "--up",           up,    "--down",       down,  "--route-pre-down",  block,
                                   "--tls-verify",   block, "--ipchange",   block, "--route-up",        block};
  if (!auth.empty()) args.insert(args.end(), {"--auth-user-pass", auth});
  return args;
}

// Returns null both when the process runs and when a stop or shutdown prevented the launch, so
// null does not prove that one was started. Each failure clears the status first.
Err Profile::startOvpn(bool timeout) {
  auto fail = [this](Err err) {
    clearStatus(startTime);
    return err;
  };
  // The path of a file written, listed for deletion after the run.
  auto keep = [this](std::pair<std::string, Err> written) {
    // Listed as soon as it is written, so that a later failure still finds the earlier files in
    // the list.
    if (!written.second) remPaths.push_back(written.first);
    return written;
  };

  auto [conf, confErr] = keep(write());
  if (confErr) return fail(confErr);
  std::string auth;
  if (needsAuth(*this)) {
    auto [path, err] = keep(writeAuth());
    if (err) return fail(err);
    auth = path;
  }
  update();
  auto [block, blockErr] = keep(writeBlock());
  if (blockErr) return fail(blockErr);
  auto [up, upErr] = keep(writeUp());
  if (upErr) return fail(upErr);
  auto [down, downErr] = keep(writeDown());
  if (downErr) return fail(downErr);

  command::Cmd openvpn(getOpenvpnPath(), openvpnArgs(conf, up, down, block, auth));
  auto [outPipe, outErr] = openvpn.OpenStdoutPipe();
  if (outErr) return fail(errortypes::Wrap<ExecError>(outErr, "profile: Failed to get stdout"));
  auto [errPipe, errErr] = openvpn.OpenStderrPipe();
  if (errErr) return fail(errortypes::Wrap<ExecError>(errErr, "profile: Failed to get stderr"));
  auto run = std::make_shared<Run>();
  Err readerErr;
  std::tie(run->stdoutReader, readerErr) = command::LineReader::Open(std::move(outPipe));
  if (readerErr) return fail(errortypes::Wrap<ExecError>(readerErr, "profile: Failed to get stdout"));
  std::tie(run->stderrReader, readerErr) = command::LineReader::Open(std::move(errPipe));
  if (readerErr) return fail(errortypes::Wrap<ExecError>(readerErr, "profile: Failed to get stderr"));

  auto self = shared_from_this();
  // The readers and the consumer are up before the launch, so output is taken from the first line
  // on. Each task holds self and run, which keeps both alive until it ends.
  runTask([self, run] { self->readOutput(run, run->stdoutReader, true); });
  runTask([self, run] { self->readOutput(run, run->stderrReader, false); });
  runTask([self, run] { self->consumeOutput(run); });

  std::shared_ptr<command::Process> process;
  Err startErr;
  bool prevented;
  {
    // One section with Stop's test: a stop or shutdown that came first
    // prevents the launch, one that comes later finds the process.
    std::lock_guard hold(stateLock);
    prevented = stop || Profiles().shutdown;
    if (!prevented) startErr = openvpn.Start();
    if (!prevented && !startErr) {
      process = openvpn.Process();
      cmd = process;
      ovpnRun = run;
    }
  }
  if (!process) {
    // Without a process nothing would end the streams; cancelling the readers lets them finish,
    // which closes the queue and ends the consumer.
    run->stdoutReader->Cancel();
    run->stderrReader->Cancel();
    clearStatus(startTime);
    return startErr ? errortypes::Wrap<ExecError>(startErr, "profile: Failed to start openvpn") : nullptr;
  }
  // Set before the waiter is started, since the waiter sets it to false and a later true would
  // outlast the process.
  run->processAlive = true;
  recordRun(Id, process->Pid(), remPaths);
  runTask([self, run, process] { self->waitProcess(run, process); });
  if (timeout) runTask([self, run, process] { self->watchConnect(run, process); });
  return nullptr;
}

void Profile::readOutput(const std::shared_ptr<Run>& run, const std::shared_ptr<command::LineReader>& reader,
                         bool isStdout) {
  for (;;) {
    auto [line, err] = reader->Next();
    if (err) {
      log::Error(isStdout ? "profile: Stdout error" : "profile: Stderr error",
                 {{"error", errortypes::Wrap<errortypes::ReadError>(
                                err, isStdout ? "profile: Failed to read stdout" : "profile: Failed to read stderr")}});
      break;
    }
    if (!line) break;
    // A refused line means the queue takes no more, so this reader gives up its stream too.
    if (!run->output.Push(std::move(*line))) {
      reader->Cancel();
      break;
    }
  }
  // Both streams are read to their end before the consumer sees the end.
  if (run->feeding.fetch_sub(1) == 1) run->output.Close();
}

void Profile::consumeOutput(const std::shared_ptr<Run>& run) {
  while (auto line = run->output.Pop()) parseLine(*line);
  // waitProcess blocks on this, so the profile is not cleaned up while a line is still being
  // parsed.
  run->outputConsumed.Set();
}

// The order matters: the exit is announced first, then the output is drained and parsed, and only
// then are the process and the run released and the status cleared.
void Profile::waitProcess(const std::shared_ptr<Run>& run, std::shared_ptr<command::Process> process) {
  process->Wait();
  // Wakes watchConnect from its pause, so a run that ends early gets no timeout.
  run->ended.Set();
  {
    std::lock_guard hold(stateLock);
    ended = true;
  }
  // What OpenVPN wrote just before its exit ("AUTH_FAILED") is still read.
  const auto drainEnd = command::LineReader::Clock::now() + kOutputDrain;
  // Both readers get the same deadline, so together they wait for kOutputDrain at most, not twice
  // that.
  run->stdoutReader->DrainUntil(drainEnd);
  run->stderrReader->DrainUntil(drainEnd);
  run->outputConsumed.Wait();
  run->processAlive = false;
  {
    std::lock_guard hold(stateLock);
    cmd.reset();
    ovpnRun.reset();
  }
  process.reset();
  if (Err err = utils::RestoreScutilDns()) log::Error("profile: Failed to restore DNS", {{"error", err}});
  // After a requested stop the profile stays registered as disconnected; only an exit nobody asked
  // for removes it here.
  if (!stop) {
    log::Error("profile: Unexpected profile exit", {{"profile_id", Id}});
    removeProfile(this);
  }
  clearStatus(startTime);
}

void Profile::watchConnect(const std::shared_ptr<Run>& run, const std::shared_ptr<command::Process>& process) {
  if (!utils::Pause(kConnectTimeout, run->ended)) return;
  if (status() == "connected" || !run->processAlive) return;
  // Read before the interrupt, so the choice to retry rests on what was asked for up to the
  // timeout.
  const bool stopAtInterrupt = stop;
  // Decided now: a stop request from here on cancels it.
  std::optional<Restart> retry;
  if (!stopAtInterrupt && Reconnect) retry.emplace(Id);
  if (!interrupt(*run, *process, kWatchdogKillDelay)) return;
  publish("timeout_error", *this);
  if (!retry) return;
  log::Info("profile: Retrying to connect");
  // The old run must be cleaned up before the same profile object is started again.
  Wait();
  // A stop that arrived during the wait wins over the retry.
  if (!stop) std::ignore = retry->Start(*this);
}

}  // namespace quorin::profile
