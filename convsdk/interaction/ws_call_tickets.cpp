/*
 * Matches posted calls with their results through slots shared by the caller and the handler
 * thread. Open registers a slot under an id; Begin and Finish look it up by that id, while Wait
 * uses the ticket's own pointer and needs no lookup. The registry lock guards the map and gate,
 * and each slot's lock guards its state and result.
 */
#include "convsdk/interaction/ws_call_tickets.h"

#include <utility>
#include <vector>

namespace convsdk {

bool WsCallTickets::Refused(Gate gate, bool command, bool from_relay) {
  if (!command) return false;
  return gate == Gate::kTeardown || (gate == Gate::kBusy && from_relay);
}

WsCallTickets::Ticket WsCallTickets::Open(bool command, bool from_relay) {
  Ticket ticket;
  auto slot = std::make_shared<Slot>();
  slot->command = command;
  slot->from_relay = from_relay;
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock as the insertion, so a command is either refused here or already
  // visible to SetGate's scan. A refused ticket keeps id 0 and uses up no id.
  if (Refused(gate_, command, from_relay)) return ticket;
  ticket.id_ = next_id_++;
  ticket.slot_ = slot;
  slots_.emplace(ticket.id_, std::move(slot));
  return ticket;
}

std::shared_ptr<WsCallTickets::Slot> WsCallTickets::Find(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second;
}

bool WsCallTickets::Settle(Slot* slot, State state, int result) {
  {
    std::lock_guard<std::mutex> lock(slot->mutex);
    // The first end state wins. A running slot accepts only kDone: if SetGate tries to abandon it,
    // nothing changes, and a later Finish with 7 still gives the caller 7.
    const bool allowed =
        slot->state == State::kPending || (slot->state == State::kRunning && state == State::kDone);
    if (!allowed) return false;
    slot->state = state;
    slot->result = result;
  }
  slot->cond.notify_all();
  return true;
}

bool WsCallTickets::Begin(int64_t id) {
  std::shared_ptr<Slot> slot = Find(id);
  if (!slot) return true;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->state == State::kAbandoned) {
    // Here the registry lock is taken while a slot lock is held. The other methods release the
    // registry lock before locking a slot; nesting them the other way round could deadlock.
    std::lock_guard<std::mutex> registry(mutex_);
    slots_.erase(id);
    return false;
  }
  slot->state = State::kRunning;
  return true;
}

void WsCallTickets::Finish(int64_t id, int result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    // The ticket shares ownership, so a caller can still read the result after this erase.
    slots_.erase(it);
  }
  Settle(slot.get(), State::kDone, result);
}

void WsCallTickets::Abandon(int64_t id, int result) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    slot = std::move(it->second);
    slots_.erase(it);
  }
  Settle(slot.get(), State::kAbandoned, result);
}

WsCallTickets::Outcome WsCallTickets::Wait(const Ticket& ticket, Clock::time_point deadline,
                                           int* result) {
  Slot* const slot = ticket.slot_.get();
  if (slot == nullptr) return Outcome::kTimedOut;  // a refused ticket: nothing will come
  std::unique_lock<std::mutex> lock(slot->mutex);
  // The predicate is tested before sleeping, so a slot settled before Wait returns its result even
  // past the deadline.
  const bool settled = slot->cond.wait_until(lock, deadline, [&] {
    return slot->state == State::kDone || slot->state == State::kAbandoned;
  });
  if (!settled) return Outcome::kTimedOut;
  if (result != nullptr) *result = slot->result;
  return slot->state == State::kDone ? Outcome::kDone : Outcome::kAbandoned;
}

void WsCallTickets::SetGate(Gate gate, int result) {
  // Collected first and settled after the registry lock is released, which keeps the lock order
  // used by Begin.
  std::vector<std::shared_ptr<Slot>> refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_ = gate;
    for (const auto& entry : slots_) {
      if (Refused(gate, entry.second->command, entry.second->from_relay)) {
        refused.push_back(entry.second);
      }
    }
  }
  // Settled slots stay registered: the handler forgets each when it meets its message.
  // Slots that have begun are not touched (Settle refuses them).
  for (const auto& slot : refused) Settle(slot.get(), State::kAbandoned, result);
}

WsCallTickets::Gate WsCallTickets::GetGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gate_;
}

size_t WsCallTickets::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

}  // namespace convsdk
