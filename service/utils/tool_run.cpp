/*
 * Runs a tool with its output either read or dropped, and strips whitespace from both ends of
 * text.
 */
#include "service/utils/tools_internal.h"
#include "service/utils/utils.h"

namespace quorin::utils {

std::pair<std::string, Err> runTool(const std::string& name, std::vector<std::string> args,
                                    std::string_view input, Output output) {
  command::Cmd cmd = command::Command(name, std::move(args));
  const bool read = output == Output::Read;
  cmd.Stdin = input.empty() ? command::Stream::Null : command::Stream::Pipe;
  cmd.Stdout = read ? command::Stream::Pipe : command::Stream::Null;
  // Error messages join the output here, so a caller that reads gets both mixed in one text.
  cmd.Stderr = read ? command::Stream::Stdout : command::Stream::Null;
  return command::Run(cmd, input);
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(space);
  // For empty or all-blank text, substr would throw on npos.
  if (first == std::string_view::npos) return {};
  // " a b\n" has first 1 and last 3, giving the 3 characters "a b"; the view lives only as long as
  // the caller's text.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

}  // namespace quorin::utils
