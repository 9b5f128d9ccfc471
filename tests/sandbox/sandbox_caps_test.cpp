// Registered with CAPS sys_time mknod: checks that a test binary asking for
// capabilities by name gets those and still lacks the others the sandbox drops.
#include <linux/capability.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

namespace {

bool inBoundingSet(int cap) { return prctl(PR_CAPBSET_READ, cap) == 1; }

TEST(SandboxCaps, KeepsTheNamedOfTheDroppedCapabilities) {
  EXPECT_TRUE(inBoundingSet(CAP_SYS_TIME));
  EXPECT_TRUE(inBoundingSet(CAP_MKNOD));
  for (int cap : {CAP_SYS_ADMIN, CAP_SYS_MODULE, CAP_SYS_RAWIO, CAP_SYS_BOOT, CAP_SYS_CHROOT}) {
    EXPECT_FALSE(inBoundingSet(cap)) << "capability " << cap;
  }
  // never dropped: openvpn needs net_admin, setpriv setuid and setgid
  EXPECT_TRUE(inBoundingSet(CAP_NET_ADMIN));
  EXPECT_TRUE(inBoundingSet(CAP_SETUID));
  EXPECT_TRUE(inBoundingSet(CAP_SETGID));
}

}  // namespace
