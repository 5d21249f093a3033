/*
 * Exercises the table of slots that joins a caller waiting for a result to the handler that
 * produces it on another path. A caller opens a ticket and waits on it with a deadline; the
 * handler begins the ticket's id, runs the call and finishes it with a result code, or the call is
 * abandoned with a code of its own. The cases put these steps early, late and on many threads at
 * once, and check the outcome, the result and the slots left behind. The parameterised part adds a
 * gate that refuses tickets by kind and origin.
 */
#include "convsdk/interaction/ws_call_tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using convsdk::WsCallTickets;
using Clock = std::chrono::steady_clock;
using Gate = WsCallTickets::Gate;
using Outcome = WsCallTickets::Outcome;

Clock::time_point Soon() { return Clock::now() + std::chrono::milliseconds(20); }
// Only bounds a failing run: an answer that is already there or surely coming ends the wait long
// before, so a slow machine does not turn kDone into kTimedOut.
Clock::time_point Generous() { return Clock::now() + std::chrono::seconds(30); }

TEST(WsCallTicketsTest, FinishedCallGivesItsOwnResultAndForgetsTheSlot) {
  WsCallTickets calls;
  const auto a = calls.Open(true, false);
  const auto b = calls.Open(true, false);
  ASSERT_TRUE(a);
  ASSERT_GT(a.id(), 0);
  ASSERT_NE(a.id(), b.id());
  // Finished before their callers wait: the results still reach them.
  ASSERT_TRUE(calls.Begin(b.id()));
  // The second ticket is finished first, so 361 and 0 reach the right callers only if results are
  // matched by id and not by order.
  calls.Finish(b.id(), 361);
  ASSERT_TRUE(calls.Begin(a.id()));
  calls.Finish(a.id(), 0);
  int result = -1;
  EXPECT_EQ(Outcome::kDone, calls.Wait(a, Generous(), &result));
  EXPECT_EQ(0, result);
  EXPECT_EQ(Outcome::kDone, calls.Wait(b, Generous(), &result));
  EXPECT_EQ(361, result);
  EXPECT_EQ(0u, calls.Size());
}

TEST(WsCallTicketsTest, ALateResultNeverReachesTheNextCaller) {
  WsCallTickets calls;
  const auto first = calls.Open(true, false);
  int result = -1;
  EXPECT_EQ(Outcome::kTimedOut, calls.Wait(first, Soon(), &result));
  EXPECT_EQ(-1, result);
  // The timed-out call still runs later; its result is stored in its own slot only.
  const auto second = calls.Open(true, false);
  // Begin still returns true here: a caller's timeout does not cancel its call.
  ASSERT_TRUE(calls.Begin(first.id()));
  calls.Finish(first.id(), 361);
  // The second call is still unanswered, so this wait must run to its deadline; a kDone with 361
  // would be the first caller's result.
  EXPECT_EQ(Outcome::kTimedOut, calls.Wait(second, Soon(), &result));
  EXPECT_EQ(-1, result);
  ASSERT_TRUE(calls.Begin(second.id()));
  calls.Finish(second.id(), 7);
  EXPECT_EQ(Outcome::kDone, calls.Wait(second, Generous(), &result));
  EXPECT_EQ(7, result);
  EXPECT_EQ(0u, calls.Size());
}

TEST(WsCallTicketsTest, AbandonedCallAnswersItsCallerAndIsSkipped) {
  WsCallTickets calls;
  const auto ticket = calls.Open(false, false);
  calls.Abandon(ticket.id(), 351);
  int result = 0;
  EXPECT_EQ(Outcome::kAbandoned, calls.Wait(ticket, Generous(), &result));
  EXPECT_EQ(351, result);
  EXPECT_EQ(0u, calls.Size());
  // Unknown ids (the slot is gone) run: nobody waits for them.
  EXPECT_TRUE(calls.Begin(ticket.id()));
  calls.Finish(ticket.id(), 0);  // harmless
}

struct GateCase {
  Gate gate;
  bool command;
  bool from_relay;
  // True when the gate both denies a new ticket and abandons one that is already queued.
  bool refused;
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const GateCase& c, std::ostream* os) {
  *os << "gate " << static_cast<int>(c.gate) << (c.command ? ", command" : ", call")
      << (c.from_relay ? " from the relay" : "");
}

class WsCallTicketsGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(WsCallTicketsGateTest, GateRefusesNewCallsAndAbandonsQueuedOnes) {
  const GateCase& c = GetParam();
  WsCallTickets calls;
  const auto queued = calls.Open(c.command, c.from_relay);
  ASSERT_TRUE(queued);
  calls.SetGate(c.gate, 51);
  EXPECT_EQ(c.refused, !calls.Open(c.command, c.from_relay));
  int result = 0;
  if (c.refused) {
    EXPECT_EQ(Outcome::kAbandoned, calls.Wait(queued, Generous(), &result));
    EXPECT_EQ(51, result);
    EXPECT_FALSE(calls.Begin(queued.id()));  // the handler skips it and forgets the slot
  } else {
    // The gate left this call alone, and as nobody has answered it yet the wait can only time out.
    EXPECT_EQ(Outcome::kTimedOut, calls.Wait(queued, Soon(), &result));
    EXPECT_TRUE(calls.Begin(queued.id()));
    calls.Finish(queued.id(), 0);
  }
  calls.SetGate(Gate::kOpen, 0);
  EXPECT_TRUE(calls.Open(c.command, c.from_relay));
}

// Busy stops only commands from the relay; teardown stops commands of either origin and lets plain
// calls through.
INSTANTIATE_TEST_SUITE_P(Gates, WsCallTicketsGateTest,
                         ::testing::Values(GateCase{Gate::kOpen, true, true, false},
                                           GateCase{Gate::kBusy, true, true, true},
                                           GateCase{Gate::kBusy, true, false, false},
                                           GateCase{Gate::kBusy, false, true, false},
                                           GateCase{Gate::kTeardown, true, false, true},
                                           GateCase{Gate::kTeardown, true, true, true},
                                           GateCase{Gate::kTeardown, false, false, false}));

TEST(WsCallTicketsTest, GateNeverAbandonsACallThatHasBegun) {
  WsCallTickets calls;
  const auto ticket = calls.Open(true, true);
  ASSERT_TRUE(calls.Begin(ticket.id()));
  // Begin came first, so the result must be the call's own 0 and not the gate's 51.
  calls.SetGate(Gate::kTeardown, 51);
  calls.Finish(ticket.id(), 0);
  int result = -1;
  EXPECT_EQ(Outcome::kDone, calls.Wait(ticket, Generous(), &result));
  EXPECT_EQ(0, result);
}

TEST(WsCallTicketsTest, ConcurrentCallersEachGetTheirOwnResult) {
  WsCallTickets calls;
  constexpr int kCallers = 16;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  constexpr int kTotal = kCallers * kRounds;
  // One cell per call, 16 * 200 = 3200, all zeroed; 0 means that no id has been published yet,
  // which works because real ids are above 0.
  std::unique_ptr<std::atomic<int64_t>[]> ids(new std::atomic<int64_t>[kTotal]());
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Unique over all threads: thread 2 in round 5 expects 2 * 200 + 5 = 405.
        const int index = t * kRounds + r;
        const auto ticket = calls.Open(true, false);
        ids[index].store(ticket.id());
        int result = -1;
        if (calls.Wait(ticket, Generous(), &result) != Outcome::kDone || result != index) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  // One "handler" answers every slot with its index, in whatever order they come.
  std::thread handler([&] {
    int answered = 0;
    while (answered < kTotal) {
      for (int i = 0; i < kTotal; ++i) {
        // Taking the id out leaves 0 behind, so each slot is answered once.
        const int64_t id = ids[i].exchange(0);
        if (id == 0) continue;
        if (calls.Begin(id)) calls.Finish(id, i);
        ++answered;
      }
      std::this_thread::yield();
    }
  });
  for (auto& c : callers) c.join();
  handler.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0u, calls.Size());
}

}  // namespace
