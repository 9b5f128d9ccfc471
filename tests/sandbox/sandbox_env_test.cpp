// Registered like every test binary, so each case here runs in its own
// sandbox under ctest; the cases check what a test sees there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

bool isDirectory(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Both cases make the same fixed paths exclusively: they pass together only
// if neither sees the other's.
void claimFixedPaths() {
  ASSERT_EQ(getppid(), 1) << "not inside a sandbox";
  ASSERT_EQ(mkdir("/tmp/quorin", 0700), 0) << std::strerror(errno);
  int fd = open("/var/run/quorin.pid", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  close(fd);
}

TEST(SandboxEnv, FirstCaseOwnsFixedPaths) { claimFixedPaths(); }

TEST(SandboxEnv, SecondCaseOwnsFixedPaths) { claimFixedPaths(); }

TEST(SandboxEnv, RunsBelowInitBesideStandinsAndBundle) {
  EXPECT_NE(getpid(), 1);
  EXPECT_EQ(getppid(), 1);
  EXPECT_TRUE(isDirectory("/var/lib/quorin-standins"));
  EXPECT_EQ(access("/Applications/Quorin Connect Client.app/Contents/Resources/app/resources/quorin-openvpn",
                   X_OK),
            0);
}

}  // namespace
