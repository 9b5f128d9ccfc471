// Foundation helpers: random text and identifiers, fixed paths, files and
// the pid file, tool runs and plain-text HTTP failure replies.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/command/command.h"
#include "service/errortypes/errortypes.h"

namespace quorin::web {
class Context;
}

namespace quorin::utils {

struct CommandErrorTag;
struct IoErrorTag;
using CommandError = errortypes::Kind<CommandErrorTag>;
using IoError = errortypes::Kind<IoErrorTag>;

// ---- Random text and identifiers (random.cpp) ----

// The secure source behind every random value; replaceable so that tests
// can make it fail. Returns null on success.
using RandomSource = std::function<Err(std::span<unsigned char>)>;
// Installs a source and gives the previous one.
RandomSource SetRandomSource(RandomSource source);

std::pair<std::string, Err> RandBytes(std::size_t n);
std::pair<std::string, Err> RandStr(std::size_t n);
std::pair<std::string, Err> RandStrComplex(std::size_t n);
// 32 lowercase hex digits; a failing source raises Panic carrying IoError.
std::string Uuid();
std::string FilterStr(std::string_view input);

// ---- Fixed paths (paths.cpp) ----
// The operations without an error result raise Panic carrying IoError.

std::string GetRootDir();
std::string GetAuthPath();
std::string GetLogPath();
std::string GetLogPath2();
std::string GetPidPath();
std::string GetPrflTempFilesPath();
Err InitTempDir();
std::pair<std::string, Err> GetTempDir();

// ---- Files (files.cpp) ----

std::pair<bool, Err> ExistsDir(const std::string& path);
Err ExistsMkdir(const std::string& path, mode_t mode);
std::pair<command::Fd, Err> Create(const std::string& path, mode_t mode);
Err CreateWrite(const std::string& path, std::string_view data, mode_t mode);

// ---- Pid file (pid.cpp) ----

Err PidInit();

// ---- Tool runs and HTTP failure replies (exec.cpp, http.cpp) ----

std::pair<std::string, Err> ExecOutput(const std::string& name, const std::vector<std::string>& args);
std::string GetStatusMessage(int code);
void AbortWithStatus(web::Context& c, int code);
void AbortWithError(web::Context& c, int code, Err err);

}  // namespace quorin::utils
