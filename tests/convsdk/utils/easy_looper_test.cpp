#include "convsdk/utils/easy_looper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "support/runtime_log_capture.h"

namespace convsdk {
namespace {

// Records the messages it handles, in order.
class RecordingHandler : public EasyHandler {
 public:
  int HandleMessage(EasyMessage& msg) override {
    handled.push_back(msg);
    if (on_message) on_message(msg);
    return 0;
  }
  void Discard(EasyMessage& msg) override {
    discarded.push_back(msg.what);
    delete static_cast<std::vector<char>*>(msg.data);  // the payload this test posts
    msg.data = nullptr;
  }
  std::vector<EasyMessage> handled;
  std::vector<int> discarded;
  std::function<void(EasyMessage&)> on_message;
};

std::vector<int> Whats(const std::vector<EasyMessage>& msgs) {
  std::vector<int> out;
  for (const auto& m : msgs) out.push_back(m.what);
  return out;
}

EasyMessage Msg(int what) {
  EasyMessage m;
  m.what = what;
  return m;
}

// A looper driven by the test thread itself.
class EasyLooperTest : public ::testing::Test {
 protected:
  std::shared_ptr<EasyLooper> looper_ = std::make_shared<EasyLooper>(false);
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST(ToMillisecondTimeoutDelayTest, RoundsUpAndCapsLongWaits) {
  const int64_t kMaxNs = static_cast<int64_t>(INT_MAX - 1) * 1000000LL;
  struct Case {
    int64_t reference;
    int64_t due;
    int expected;
  } cases[] = {
      {0, 0, 0},
      {10, 5, 0},
      {0, 1, 1},
      {0, 1000000, 1},
      {0, 1000001, 2},
      {5000000, 7500000, 3},
      {0, kMaxNs, INT_MAX - 1},
      {0, kMaxNs + 1, -1},
      {INT64_MIN, INT64_MAX, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToMillisecondTimeoutDelay(c.reference, c.due), c.expected)
        << c.reference << " -> " << c.due;
  }
}

TEST(SystemTimeTest, IsMonotonic) {
  int64_t last = SystemTime();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = SystemTime();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST_F(EasyLooperTest, DispatchesByDueTimeFifoOnTiesFrontFirst) {
  const int64_t now = SystemTime();
  struct Post {
    int what;
    int64_t when;
    bool at_front;
  } posts[] = {
      {1, now - 3000, false}, {2, now - 1000, false}, {3, now - 2000, false},
      {4, now - 1000, false}, {5, now - 500, true},   {6, now - 3000, false},
      {7, now - 2000, false},
  };
  for (const auto& p : posts) looper_->SendMessageAtTime(p.when, handler_, Msg(p.what), p.at_front);
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(Whats(handler_->handled), (std::vector<int>{5, 1, 6, 3, 7, 2, 4}));
}

TEST_F(EasyLooperTest, ManyPostingThreadsKeepDueOrderAndFifoOnTies) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  const int64_t base = SystemTime() - 1000000000LL;  // all due already
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::thread> posters;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      std::mt19937 rng(seed + t);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        EasyMessage m = Msg(t * 100000 + i);
        m.param4 = base + static_cast<int64_t>(rng() % 8);  // few distinct times: many ties
        looper_->SendMessageAtTime(m.param4, handler_, m, false);
      }
    });
  }
  go.store(true);
  for (auto& th : posters) th.join();
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);

  const auto& got = handler_->handled;
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kPerThread));
  // Due times never go backwards; within one poster and one due time, posting order holds.
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(got[i - 1].param4, got[i].param4) << i;
  std::vector<std::vector<int>> last(kThreads, std::vector<int>(8, -1));
  for (const auto& m : got) {
    const int t = m.what / 100000;
    const int seq = m.what % 100000;
    const int slot = static_cast<int>(m.param4 - base);
    EXPECT_GT(seq, last[t][slot]);
    last[t][slot] = seq;
  }
}

TEST_F(EasyLooperTest, HandlerPostingToItsOwnLooperIsServedInTheSamePass) {
  handler_->on_message = [this](EasyMessage& m) {
    if (m.what < 3) looper_->SendMessage(handler_, Msg(m.what + 1));
  };
  looper_->SendMessage(handler_, Msg(1));
  const uint64_t wakes = looper_->GetWakeCount();
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(Whats(handler_->handled), (std::vector<int>{1, 2, 3}));
  // Posting from inside a handler does not write a wake signal.
  EXPECT_EQ(looper_->GetWakeCount(), wakes);
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_AWOKEN);
}

// Dispatched messages leave their queue node for reuse: a reused node carries nothing of the
// message it held before (text, payload, handler), and keeps no handler alive.
TEST_F(EasyLooperTest, ReusedQueueNodesCarryNothingOver) {
  auto other = std::make_shared<RecordingHandler>();
  std::weak_ptr<RecordingHandler> weak_other = other;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 100; ++i) {
      EasyMessage m = Msg(round * 1000 + i);
      if (i % 2 == 0) {
        m.str = "a text well beyond the short-string buffer, round " + std::to_string(round);
        m.param1 = i;
        m.len = 7;
        looper_->SendMessage(other, m);
      } else {
        looper_->SendMessage(handler_, m);
      }
    }
    EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  }
  ASSERT_EQ(handler_->handled.size(), 150u);
  for (const EasyMessage& m : handler_->handled) {
    EXPECT_TRUE(m.str.empty()) << m.what;
    EXPECT_EQ(m.param1, 0) << m.what;
    EXPECT_EQ(m.len, 0) << m.what;
    EXPECT_EQ(m.what % 2, 1) << m.what;
  }
  ASSERT_EQ(other->handled.size(), 150u);
  EXPECT_EQ(other->handled.back().str, "a text well beyond the short-string buffer, round 2");
  other.reset();
  EXPECT_TRUE(weak_other.expired()) << "a spare queue node keeps a handler alive";
  // Order and wake-ups are those of fresh nodes.
  const uint64_t wakes = looper_->GetWakeCount();
  looper_->SendMessage(handler_, Msg(-1));
  looper_->SendMessage(handler_, Msg(-2));
  EXPECT_EQ(looper_->GetWakeCount(), wakes + 1);
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(handler_->handled[150].what, -1);
  EXPECT_EQ(handler_->handled[151].what, -2);
}

TEST_F(EasyLooperTest, WakesOnlyWhenANewHeadArrivesAtAnIdleLooper) {
  const int64_t now = SystemTime();
  EXPECT_EQ(looper_->GetWakeCount(), 0u);
  looper_->SendMessageAtTime(now, handler_, Msg(1), false);  // empty looper: wakes
  EXPECT_EQ(looper_->GetWakeCount(), 1u);
  looper_->SendMessageAtTime(now, handler_, Msg(2), false);  // equal time behind the head
  looper_->SendMessageAtTime(now + 5, handler_, Msg(3), false);  // later than the head
  EXPECT_EQ(looper_->GetWakeCount(), 1u);
  looper_->SendMessageAtTime(now - 5, handler_, Msg(4), false);  // earlier: new head
  EXPECT_EQ(looper_->GetWakeCount(), 2u);
  looper_->SendMessageAtTime(now + 10, handler_, Msg(5), true);  // front always wakes
  EXPECT_EQ(looper_->GetWakeCount(), 3u);
}

// A poster that holds the work runs it itself only while the looper is idle; the looper
// dispatches nothing meanwhile, and what was posted during the inline run comes after it,
// with one wake-up at its end.
TEST_F(EasyLooperTest, InlineDispatchOnlyWhenIdleAndPostsMeanwhileFollowIt) {
  ASSERT_TRUE(looper_->TryBeginInlineDispatch());
  EXPECT_FALSE(looper_->TryBeginInlineDispatch());  // one at a time
  looper_->SendMessage(handler_, Msg(2));            // posted during the inline run
  EXPECT_EQ(looper_->GetWakeCount(), 0u);
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_AWOKEN);  // held back, not dispatched
  EXPECT_TRUE(handler_->handled.empty());
  looper_->EndInlineDispatch();
  EXPECT_EQ(looper_->GetWakeCount(), 1u);
  EXPECT_FALSE(looper_->TryBeginInlineDispatch());  // something is queued
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(Whats(handler_->handled), std::vector<int>{2});
  // A handler running on the looper's thread keeps inline runs out.
  bool refused = false;
  handler_->on_message = [&](EasyMessage&) { refused = !looper_->TryBeginInlineDispatch(); };
  looper_->SendMessage(handler_, Msg(3));
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_TRUE(refused);
  // Idle again, and an inline run with nothing posted meanwhile wakes nobody.
  const uint64_t wakes = looper_->GetWakeCount();
  ASSERT_TRUE(looper_->TryBeginInlineDispatch());
  looper_->EndInlineDispatch();
  EXPECT_EQ(looper_->GetWakeCount(), wakes);
}

TEST_F(EasyLooperTest, PollWithNothingDueReturnsAwoken) {
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_AWOKEN);
  looper_->SendMessageAtTime(SystemTime() + 3600LL * 1000000000LL, handler_, Msg(1), false);
  int fd = 7, events = 7;
  void* data = &fd;
  EXPECT_EQ(looper_->PollOnce(0, &fd, &events, &data), LOOPER_POLL_AWOKEN);
  EXPECT_EQ(fd, 0);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(handler_->handled.empty());
  EXPECT_EQ(looper_->GetMessageCount(), 1u);
}

TEST_F(EasyLooperTest, DelayedMessageIsDispatchedOnceDue) {
  looper_->SendMessageAtTime(SystemTime() + 20 * 1000000LL, handler_, Msg(9), false);
  int result = LOOPER_POLL_AWOKEN;
  // The first pass learns the due time; a later one waits for it. Bounded by iterations only.
  for (int i = 0; i < 1000 && result != LOOPER_POLL_DISPATCHED; ++i) result = looper_->PollOnce(-1);
  EXPECT_EQ(result, LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(Whats(handler_->handled), std::vector<int>{9});
}

// A head due later, posted to a sleeping looper from another thread, sets the looper's timer
// instead of waking it: the wait that was going on ends with that message dispatched, in one
// pass. A head removed before its time leaves no wake-up behind either.
TEST_F(EasyLooperTest, AHeadDueLaterSetsTheTimerAndWakesNobody) {
  constexpr int64_t kMs = 1000000;
  std::thread poster([this] {
    looper_->SendMessageAtTime(SystemTime() + 20 * kMs, handler_, Msg(1), false);
  });
  EXPECT_EQ(looper_->PollOnce(-1), LOOPER_POLL_DISPATCHED);
  poster.join();
  EXPECT_EQ(Whats(handler_->handled), std::vector<int>{1});
  EXPECT_EQ(looper_->GetWakeCount(), 0u);

  looper_->SendMessageAtTime(SystemTime() + 20 * kMs, handler_, Msg(2), false);
  EXPECT_EQ(looper_->RemoveMessages(handler_, 2, [](EasyMessage&) {}), 1);
  looper_->SendMessageAtTime(SystemTime() + 60 * kMs, handler_, Msg(3), false);
  EXPECT_EQ(looper_->PollOnce(-1), LOOPER_POLL_DISPATCHED);  // not woken at the removed time
  EXPECT_EQ(Whats(handler_->handled), (std::vector<int>{1, 3}));
  EXPECT_EQ(looper_->GetWakeCount(), 0u);
}

TEST_F(EasyLooperTest, WakeFromAnotherThreadEndsAnEndlessWait) {
  std::thread waker([this] { looper_->Wake(); });
  EXPECT_EQ(looper_->PollOnce(-1), LOOPER_POLL_AWOKEN);
  waker.join();
}

TEST_F(EasyLooperTest, RemoveMessagesCountsAndDestroys) {
  auto other = std::make_shared<RecordingHandler>();
  const int whats[] = {1, 2, 1, 3, 1};
  for (int w : whats) {
    looper_->SendMessage(handler_, Msg(w));
    looper_->SendMessage(other, Msg(w));
  }
  struct Case {
    int what;
    int expected;
    std::vector<int> left;
  } cases[] = {
      {7, 0, {1, 2, 1, 3, 1}},
      {1, 3, {2, 3}},
      {-1, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> destroyed;
    EXPECT_EQ(looper_->RemoveMessages(handler_, c.what,
                                      [&](EasyMessage& m) { destroyed.push_back(m.what); }),
              c.expected)
        << c.what;
    EXPECT_EQ(static_cast<int>(destroyed.size()), c.expected);
    if (c.what >= 0) {
      for (int w : destroyed) EXPECT_EQ(w, c.what);
    }
  }
  EXPECT_TRUE(handler_->discarded.empty());  // a destroy function was given
  // The other handler's messages all stay, in order.
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_TRUE(handler_->handled.empty());
  EXPECT_EQ(Whats(other->handled), (std::vector<int>{1, 2, 1, 3, 1}));
}

TEST_F(EasyLooperTest, RemoveWithoutDestroyFunctionDiscardsThroughTheHandler) {
  for (int w : {4, 5, 4}) {
    EasyMessage m = Msg(w);
    m.data = new std::vector<char>(100);  // freed by Discard; ASan reports it otherwise
    looper_->SendMessage(handler_, m);
  }
  EXPECT_EQ(looper_->RemoveMessages(handler_, 4), 2);
  EXPECT_EQ(handler_->discarded, (std::vector<int>{4, 4}));
  EXPECT_EQ(looper_->RemoveMessages(handler_, -1), 1);
  EXPECT_EQ(handler_->discarded, (std::vector<int>{4, 4, 5}));
  EXPECT_EQ(looper_->RemoveMessages(nullptr, -1), 0);
}

TEST_F(EasyLooperTest, DestroyingALooperDiscardsWhatIsQueued) {
  for (int w : {1, 2}) {
    EasyMessage m = Msg(w);
    m.data = new std::vector<char>(10);
    looper_->SendMessageAtTime(SystemTime() + 3600LL * 1000000000LL, handler_, m, false);
  }
  std::weak_ptr<RecordingHandler> weak = handler_;
  auto handler = std::move(handler_);
  looper_.reset();
  EXPECT_EQ(handler->discarded, (std::vector<int>{1, 2}));
  handler.reset();
  EXPECT_TRUE(weak.expired());  // queued messages released their handler references
}

TEST_F(EasyLooperTest, NullHandlerIsRefused) {
  testing_support::RuntimeLogCapture logs;
  looper_->SendMessage(nullptr, Msg(1));
  EXPECT_EQ(looper_->GetMessageCount(), 0u);
  EXPECT_TRUE(logs.Contains("without handler"));
}

TEST_F(EasyLooperTest, ThrowingHandlerLeavesTheLooperUsable) {
  handler_->on_message = [](EasyMessage& m) {
    if (m.what == 1) throw std::runtime_error("boom");
  };
  looper_->SendMessage(handler_, Msg(1));
  looper_->SendMessage(handler_, Msg(2));
  EXPECT_THROW(looper_->PollOnce(0), std::runtime_error);
  // Not left "inside a handler": a new head wakes the looper again.
  const uint64_t wakes = looper_->GetWakeCount();
  looper_->SendMessageAtTime(SystemTime() - 1000000000LL, handler_, Msg(3), false);
  EXPECT_EQ(looper_->GetWakeCount(), wakes + 1);
  EXPECT_EQ(looper_->PollOnce(0), LOOPER_POLL_DISPATCHED);
  EXPECT_EQ(Whats(handler_->handled), (std::vector<int>{1, 3, 2}));
}

TEST(EasyLooperThreadSlotTest, PrepareGetAndAttach) {
  EXPECT_EQ(EasyLooper::GetLooper(), nullptr);
  auto looper = EasyLooper::Prepare(0);
  ASSERT_NE(looper, nullptr);
  EXPECT_EQ(EasyLooper::GetLooper(), looper);
  EXPECT_EQ(EasyLooper::Prepare(0), looper);
  {
    testing_support::RuntimeLogCapture logs;
    EXPECT_EQ(EasyLooper::Prepare(1), nullptr);
    EXPECT_TRUE(logs.Contains("set looper with allow_non_callbacks with 1 but read 0"));
  }
  std::thread([] { EXPECT_EQ(EasyLooper::GetLooper(), nullptr); }).join();
  EasyLooper::AttachToCurrentThread(nullptr);
  EXPECT_EQ(EasyLooper::GetLooper(), nullptr);
  EasyLooper::AttachToCurrentThread(looper);
  EXPECT_EQ(EasyLooper::GetLooper(), looper);
  // The slot does not own the looper.
  std::weak_ptr<EasyLooper> weak = looper;
  looper.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(EasyLooper::GetLooper(), nullptr);
}

}  // namespace
}  // namespace convsdk
