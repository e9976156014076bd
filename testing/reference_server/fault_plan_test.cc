/*
 * Checks FaultPlan through its public methods alone, without a server: each test builds its own
 * plan, adds faults with distinct status codes, and compares the statuses that successive draws
 * return, with 0 standing for no fault. The tables cover the order of scheduled faults, their
 * counts and their tokens; the later tests cover clearing, replay from a seed and the order
 * between scheduled and random faults. The order of draws matters throughout, since a draw can use
 * up a fault.
 */
#include "testing/reference_server/fault_plan.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace syncer::testing {
namespace {

// What a run of draws gave: the status of each fault, 0 for none.
std::vector<int> Statuses(FaultPlan* plan, const std::vector<std::string>& endpoints) {
  std::vector<int> statuses;
  for (const std::string& endpoint : endpoints) {
    const std::optional<Fault> fault = plan->Draw(endpoint);
    statuses.push_back(fault ? fault->status : 0);
  }
  return statuses;
}

TEST(FaultPlanTest, ScheduledFaultsGoToTheirEndpointInOrderAndRunOut) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::pair<int, int>>> added;  // endpoint, (status, times)
    std::vector<std::string> draws;
    std::vector<int> expected;
  };
  // In the fourth case the fault for every request is added first, yet "checksum" gets its own 500
  // before it. The two uses of 418 then go to "checksum" and "metrics", which share them, and the
  // fourth draw finds nothing.
  const std::vector<Case> cases = {
      {"one use, then none", {{"save-payloads", {503, 1}}}, {"save-payloads", "save-payloads"}, {503, 0}},
      {"another endpoint is untouched", {{"save-payloads", {503, 1}}}, {"partial", "save-payloads"}, {0, 503}},
      {"in the order given",
       {{"partial", {500, 1}}, {"partial", {502, 2}}},
       {"partial", "partial", "partial", "partial"},
       {500, 502, 502, 0}},
      {"every request, after the endpoint's own",
       {{"", {418, 2}}, {"checksum", {500, 1}}},
       {"checksum", "checksum", "metrics", "checksum"},
       {500, 418, 418, 0}},
      {"forever until cleared",
       {{"bulk", {404, FaultPlan::kForever}}},
       {"bulk", "bulk", "bulk", "partial"},
       {404, 404, 404, 0}},
      {"no use is no fault", {{"partial", {500, 0}}}, {"partial"}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan plan;
    for (const auto& [endpoint, fault] : c.added) plan.Add(endpoint, Fault::Status(fault.first), fault.second);
    EXPECT_EQ(Statuses(&plan, c.draws), c.expected);
  }
}

TEST(FaultPlanTest, AFaultKeptForATokenWaitsForThatTokensRequest) {
  struct Draw {
    const char* endpoint;
    const char* token;
    int expected;  // the fault's status; 0 for none
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> added;  // endpoint, (status, token)
    std::vector<Draw> draws;
  };
  // In the second case the 500 for device-2 stands first in the queue. The draw of device-1 passes
  // over it and takes the 502, and the 500 is still there when device-2 comes.
  const std::vector<Case> cases = {
      {"another token's request passes it by",
       {{"save-payloads", {503, "device-2"}}},
       {{"save-payloads", "device-1", 0}, {"save-payloads", "device-2", 503}, {"save-payloads", "device-2", 0}}},
      {"a later fault for any token goes to another token first",
       {{"partial", {500, "device-2"}}, {"partial", {502, ""}}},
       {{"partial", "device-1", 502}, {"partial", "device-1", 0}, {"partial", "device-2", 500}}},
      {"the token's faults in their order",
       {{"partial", {500, "device-1"}}, {"partial", {502, "device-1"}}},
       {{"partial", "device-2", 0}, {"partial", "device-1", 500}, {"partial", "device-1", 502}}},
      {"a fault for every endpoint, kept for a token",
       {{"", {418, "device-3"}}},
       {{"checksum", "device-1", 0}, {"bulk", "device-3", 418}, {"bulk", "device-3", 0}}},
      {"a request without a token takes only the faults for any",
       {{"metrics", {500, "device-1"}}},
       {{"metrics", "", 0}, {"metrics", "device-1", 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultPlan plan;
    for (const auto& [endpoint, fault] : c.added) plan.Add(endpoint, Fault::Status(fault.first), 1, fault.second);
    for (const Draw& draw : c.draws) {
      const std::optional<Fault> fault = plan.Draw(draw.endpoint, draw.token);
      EXPECT_EQ(fault ? fault->status : 0, draw.expected) << draw.endpoint << " of " << draw.token;
    }
  }
}

TEST(FaultPlanTest, ClearEndsScheduledAndRandomFaults) {
  FaultPlan plan;
  plan.Add("partial", Fault::Drop(), FaultPlan::kForever);
  // With a probability of 1 each eligible draw gets a fault. "partial" takes the scheduled drop
  // and "metrics" the random 500, so both sources are known to work before Clear.
  plan.SetRandom({7, 1.0, {Fault::Status(500)}, {}});
  ASSERT_TRUE(plan.Draw("partial"));
  ASSERT_TRUE(plan.Draw("metrics"));
  plan.Clear();
  EXPECT_FALSE(plan.Draw("partial"));
  EXPECT_FALSE(plan.Draw("metrics"));
  // Clear leaves the count alone, and draws that return nothing do not add to it.
  EXPECT_EQ(plan.applied(), 2);
}

TEST(FaultPlanTest, RandomFaultsReplayFromTheirSeed) {
  // Three different statuses let a run show which fault was picked as well as whether one was.
  const std::vector<Fault> kinds = {Fault::Status(500), Fault::Status(502), Fault::Status(503).After()};
  const std::vector<std::string> draws(200, "save-payloads");
  FaultPlan first;
  first.SetRandom({42, 0.3, kinds, {}});
  FaultPlan again;
  again.SetRandom({42, 0.3, kinds, {}});
  FaultPlan other;
  other.SetRandom({43, 0.3, kinds, {}});
  const std::vector<int> run = Statuses(&first, draws);
  EXPECT_EQ(run, Statuses(&again, draws));
  EXPECT_NE(run, Statuses(&other, draws));
  // About a third of the requests fail, and each kind is drawn.
  int failed = 0;
  std::vector<int> seen(3, 0);
  for (int status : run) {
    if (status == 0) continue;
    ++failed;
    // Maps 500, 502 and 503 to the slots 0, 1 and 2.
    ++seen[status == 500 ? 0 : status == 502 ? 1 : 2];
  }
  // With 200 draws at 0.3 about 60 faults are expected; the bounds are wide because the
  // distributions of the standard library may give other values for the same seed on another
  // platform.
  EXPECT_GT(failed, 30);
  EXPECT_LT(failed, 100);
  for (int count : seen) EXPECT_GT(count, 0);
  EXPECT_EQ(first.applied(), failed);
}

TEST(FaultPlanTest, RandomFaultsKeepToTheirEndpointsAndLeaveScheduledOnesFirst) {
  FaultPlan plan;
  plan.SetRandom({1, 1.0, {Fault::Status(500)}, {"update"}});
  plan.Add("update", Fault::Status(409), 1);
  // The first "update" takes the scheduled 409, which is then used up; the later ones fall to the
  // random 500. "partial" is not among the random endpoints and gets none.
  EXPECT_EQ(Statuses(&plan, {"update", "update", "partial", "update"}), (std::vector<int>{409, 500, 0, 500}));
}

}  // namespace
}  // namespace syncer::testing
