#ifndef CONVSDK_INTERACTION_WS_CALL_TICKETS_H_
#define CONVSDK_INTERACTION_WS_CALL_TICKETS_H_

// Result slots of the calls that the WebSocket protocol posts to "ws_int_pro_thread". Each
// posted call gets its own slot (mutex, condition, result), so a caller waits only for its
// own message and never returns the result of another one, however late that arrives.
//
// Life of a slot: the caller opens it and posts a message carrying its id; the handler
// thread begins it (or learns that it was abandoned and skips the message) and finishes
// it; the caller waits with a deadline. A slot whose message is dropped unrun (Release, the
// looper's end) is abandoned with a result. A gate keeps dialog commands from waiting for a
// handler that is itself waiting for the connection's threads: while the handler is busy
// inside the request, commands made from the service event relay are refused (and queued
// ones abandoned); while it tears the request down, every command is.
//
// Thread-safety: every operation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace convsdk {

class WsCallTickets {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Outcome {
    kDone,       // the handler finished the call; `*result` is its result
    kTimedOut,   // the deadline passed first; the call may still run later
    kAbandoned,  // dropped unrun; `*result` is the code it was abandoned with
  };

  WsCallTickets() = default;
  WsCallTickets(const WsCallTickets&) = delete;
  WsCallTickets& operator=(const WsCallTickets&) = delete;

  enum class Gate {
    kOpen,      // every call is accepted
    kBusy,      // the handler is blocked in the request: relay commands are refused
    kTeardown,  // the handler closes or deletes the request: all commands are refused
  };

  struct Slot;
  // The caller's hold on its slot: the slot stays valid for the caller however early the
  // handler finishes it.
  class Ticket {
   public:
    Ticket() = default;
    int64_t id() const { return id_; }
    explicit operator bool() const { return slot_ != nullptr; }

   private:
    friend class WsCallTickets;
    int64_t id_ = 0;
    std::shared_ptr<Slot> slot_;
  };

  // Opens a slot; an empty ticket when the gate refuses it. `command`: a dialog command;
  // `from_relay`: made from inside the service event relay.
  Ticket Open(bool command, bool from_relay);
  // Handler thread: true when the call is to run; false when it was abandoned (the slot is
  // then gone and the message must be skipped). Unknown ids run (nobody waits for them).
  bool Begin(int64_t id);
  // Handler thread: stores the result, wakes the caller and forgets the slot.
  void Finish(int64_t id, int result);
  // Marks a slot dropped unrun: its caller gets `result` and the slot is forgotten.
  void Abandon(int64_t id, int result);
  // Waits on the slot's own condition until it is finished or abandoned, or `deadline`
  // passes. A timed-out slot stays registered so that the late run still finds it.
  Outcome Wait(const Ticket& ticket, Clock::time_point deadline, int* result);

  // Sets the gate; the command slots it would now refuse that have not begun are abandoned
  // with `result`.
  void SetGate(Gate gate, int result);
  Gate GetGate();

  // Number of registered slots (tests and diagnostics).
  size_t Size();

 private:
  enum class State { kPending, kRunning, kDone, kAbandoned };

 public:
  // Internal: one call's result slot.
  struct Slot {
    std::mutex mutex;
    std::condition_variable cond;
    State state = State::kPending;  // guarded by mutex
    int result = 0;                 // guarded by mutex
    bool command = false;           // fixed at Open
    bool from_relay = false;        // fixed at Open
  };

 private:
  std::shared_ptr<Slot> Find(int64_t id);
  static bool Refused(Gate gate, bool command, bool from_relay);
  // Sets a pending slot's end state and wakes its caller; false when it had begun already.
  static bool Settle(Slot* slot, State state, int result);

  std::mutex mutex_;
  std::map<int64_t, std::shared_ptr<Slot>> slots_;  // guarded by mutex_
  int64_t next_id_ = 1;                             // guarded by mutex_
  Gate gate_ = Gate::kOpen;                         // guarded by mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_WS_CALL_TICKETS_H_
