/*
 * Appends, reads and clears a profile's output log, whose path is the profiles directory joined
 * with the id plus .log. One older generation sits beside it as .log.1.
 */
#include <sys/types.h>

#include "service/sprofile/internal.h"
#include "service/utils/utils.h"

namespace quorin::sprofile {
namespace {

using errortypes::ReadError;
using errortypes::Wrap;

constexpr off_t kRotateSize = 1'000'000;
constexpr mode_t kLogMode = 0644;
// Applies when clearing has to create the file; a log that exists keeps its own mode.
constexpr mode_t kClearedLogMode = 0600;

}  // namespace

Err Sprofile::PushOutput(std::string_view line) const {
  std::string current = BasePath() + ".log";
  return utils::AppendRotated(current, current + ".1", line, kLogMode, kRotateSize, "sprofile");
}

std::pair<std::string, Err> Sprofile::GetOutput() const {
  auto [data, rc] = utils::ReadFile(BasePath() + ".log");
  if (rc) return {"", Wrap<ReadError>(errortypes::Errno(rc), "sprofile: Failed to read log file")};
  return {std::move(data), nullptr};
}

Err ClearLog(const std::string& prflId) {
  return utils::CreateWrite(joinClean(GetPath(), prflId + ".log"), "", kClearedLogMode);
}

}  // namespace quorin::sprofile
