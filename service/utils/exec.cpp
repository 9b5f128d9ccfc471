/*
 * Runs a program with no input and returns what it prints to standard output, while its standard
 * error goes to the caller's. A failure gives an empty string and an ExecError wrapping the cause.
 */
#include "service/utils/utils.h"

namespace quorin::utils {

std::pair<std::string, Err> ExecOutput(const std::string& name, const std::vector<std::string>& args) {
  command::Cmd cmd = command::Command(name, args);
  cmd.Stdin = command::Stream::Null;
  cmd.Stdout = command::Stream::Pipe;
  cmd.Stderr = command::Stream::Inherit;
  auto [output, err] = command::Run(cmd);
  if (err) return {"", errortypes::Wrapf<errortypes::ExecError>(err, "utils: Failed to exec '%s'", name)};
  return {std::move(output), nullptr};
}

}  // namespace quorin::utils
