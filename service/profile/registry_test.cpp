/*
 * Tests the registry's lookups, its removal by identity and its two questions over the whole map:
 * the overall status and whether only split tunnels are running. Each test registers records whose
 * private state was set through TestAccess, with no process behind them. The two questions are
 * tested with tables, where a row lists the registered profiles and the expected answer.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "service/profile/testing_helpers.h"

namespace quorin::profile {
namespace {

using testing_helpers::NewProfile;
using testing_helpers::Register;
using testing_helpers::RegistryTest;

using RegistryLookup = RegistryTest;

TEST_F(RegistryLookup, FindsTheRegisteredRecordsThemselves) {
  ProfilePtr a = NewProfile("a");
  ProfilePtr b = NewProfile("b");
  Register(b);
  Register(a);

  // Compares pointers, so a lookup that returned an equal copy would fail.
  EXPECT_EQ(GetProfile("a"), a);
  EXPECT_EQ(GetProfile("b"), b);
  EXPECT_EQ(GetProfile("c"), nullptr);
  std::map<std::string, ProfilePtr> all = GetProfiles();
  EXPECT_EQ(all, (std::map<std::string, ProfilePtr>{{"a", a}, {"b", b}}));
}

// GetProfiles returns its own map of shared pointers. Removing "a" from the registry therefore
// neither shrinks the snapshot nor ends the record that it refers to.
TEST_F(RegistryLookup, SnapshotIsNotChangedByLaterRemovals) {
  ProfilePtr a = NewProfile("a");
  Register(a);
  std::map<std::string, ProfilePtr> snapshot = GetProfiles();
  ASSERT_TRUE(removeProfile(a.get()));
  EXPECT_EQ(snapshot.at("a"), a);
  EXPECT_TRUE(GetProfiles().empty());
}

using RemoveProfile = RegistryTest;

TEST_F(RemoveProfile, RemovesOnlyTheRecordItHolds) {
  ProfilePtr stale = NewProfile("p1");
  Register(stale);
  ProfilePtr successor = NewProfile("p1");
  Register(successor);  // a new start of the same id replaced it

  // The id matches but the pointer does not, so a late cleanup of the old record cannot take out
  // its replacement.
  EXPECT_FALSE(removeProfile(stale.get()));
  EXPECT_EQ(GetProfile("p1"), successor);
  EXPECT_TRUE(removeProfile(successor.get()));
  EXPECT_EQ(GetProfile("p1"), nullptr);
  EXPECT_FALSE(removeProfile(successor.get()));  // already gone
}

TEST_F(RemoveProfile, UnregisteredRecordLeavesOthersAlone) {
  ProfilePtr other = NewProfile("other");
  Register(other);
  ProfilePtr never = NewProfile("p1");
  EXPECT_FALSE(removeProfile(never.get()));
  EXPECT_EQ(GetProfiles().size(), 1u);
}

TEST_F(RemoveProfile, ConcurrentRemovalsOfOneRecordRemoveItOnce) {
  ProfilePtr p = NewProfile("p1");
  Register(p);
  // Lets the four threads go together, so that their removals really compete. The exclusive lock
  // covers both the lookup and the erase, hence exactly one thread finds the entry.
  std::latch go(4);
  std::atomic<int> removed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      if (removeProfile(p.get())) ++removed;
      // Mixes readers of the map with the threads erasing from it; the result is of no interest.
      GetStatus();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(removed, 1);
}

struct StatusCase {
  const char* name;
  std::vector<const char*> statuses;
  const char* expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ProfileStatus : public RegistryTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ProfileStatus, FoldsTheRegisteredStatuses) {
  const StatusCase& c = GetParam();
  for (std::size_t i = 0; i < c.statuses.size(); ++i) {
    // The ids p0, p1 and so on sort in the order of the list, and the map is walked in id order.
    // That is what makes "before" and "after" in the case names mean something to GetStatus.
    ProfilePtr p = NewProfile("p" + std::to_string(i));
    TestAccess::Publish(*p, {c.statuses[i], 0, "", ""});
    Register(p);
  }
  EXPECT_EQ(GetStatus(), c.expected);
}

// An empty status, as in a profile that never started, counts as not connected. The two connecting
// cases show that the answer does not depend on which profile is visited first.
INSTANTIATE_TEST_SUITE_P(
    Registry, ProfileStatus,
    ::testing::Values(StatusCase{"Empty", {}, "disconnected"},
                      StatusCase{"OnlyDisconnected", {"disconnected"}, "disconnected"},
                      StatusCase{"NeverStarted", {""}, "disconnected"},
                      StatusCase{"ConnectedBesideDisconnected", {"disconnected", "connected"}, "connected"},
                      StatusCase{"ConnectingBeforeConnected", {"connecting", "connected"}, "connecting"},
                      StatusCase{"ConnectingAfterConnected", {"connected", "connecting"}, "connecting"},
                      StatusCase{"Disconnecting", {"connected", "disconnecting", "disconnected"}, "disconnecting"}),
    [](const auto& info) { return info.param.name; });

struct Other {
  const char* id;
  bool splitTunnel;
  bool running;
  bool stopping;
  // The default suits most rows; those about an ended or ending tunnel override it.
  const char* status = "connected";
};

struct SplitCase {
  const char* name;
  std::vector<Other> others;
  // True when no other running full tunnel stands in the way.
  bool expected;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTunnels : public RegistryTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTunnels, OnlyARunningFullTunnelNotBeingStoppedCounts) {
  const SplitCase& c = GetParam();
  for (const Other& o : c.others) {
    ProfilePtr p = NewProfile(o.id);
    p->SplitTunnel = o.splitTunnel;
    TestAccess::SetRunning(*p, o.running);
    TestAccess::SetStop(*p, o.stopping);
    TestAccess::Publish(*p, {o.status, 0, "", ""});
    Register(p);
  }
  Profile starting;
  // This record is not registered itself. Only the last row has an entry with the same id, which
  // must be passed over although it is a running full tunnel.
  starting.Id = "new";
  EXPECT_EQ(CheckConnectedSplitTunnelsOnly(starting), c.expected);
}

// FullEnded and FullCleaningUp differ only in the running flag, and both have the status
// "disconnected". The second still blocks, so the running state decides and not the published
// status.
INSTANTIATE_TEST_SUITE_P(
    Registry, SplitTunnels,
    ::testing::Values(SplitCase{"Empty", {}, true}, SplitCase{"SplitRuns", {{"a", true, true, false}}, true},
                      SplitCase{"FullRuns", {{"a", false, true, false}}, false},
                      SplitCase{"FullRunsBesideSplit", {{"a", true, true, false}, {"b", false, true, false}}, false},
                      SplitCase{"FullBeingStopped", {{"a", false, true, true}}, true},
                      SplitCase{"FullEnded", {{"a", false, false, false, "disconnected"}}, true},
                      SplitCase{"FullCleaningUp", {{"a", false, true, false, "disconnected"}}, false},
                      SplitCase{"SameIdIsSkipped", {{"new", false, true, false}}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quorin::profile
