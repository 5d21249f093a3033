/*
 * Delivers named notifications on the posting thread and lets a remover wait until other threads
 * have left the handler. One mutex guards the observer list; each observer has another for its
 * removed flag and running threads. Post() copies the matching observers under the first, then
 * enters each under its own, so handlers run with neither held. RemoveObserver() unlists the
 * observer, marks it removed and waits for the signal Post() gives on leaving.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

const char* const kApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
const char* const kApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
const char* const kApplicationDidReceiveMemoryWarningNotification = "UIApplicationDidReceiveMemoryWarningNotification";

struct NotificationCenter::Observer {
  ObserverId id = 0;
  std::string name;
  const void* sender = nullptr;
  NotificationHandler handler;

  std::mutex mutex;
  std::condition_variable cv;
  bool removed = false;                  // guarded by mutex
  // A thread appears once per active call, so twice when the handler posts its own notification
  // again.
  std::vector<std::thread::id> running;  // guarded by mutex: threads inside the handler
};

struct NotificationCenter::Impl {
  std::mutex mutex;
  ObserverId next_id = 1;                            // guarded by mutex
  std::vector<std::shared_ptr<Observer>> observers;  // guarded by mutex, registration order
};

NotificationCenter& NotificationCenter::Default() {
  // Never destroyed: objects that unsubscribe in their destructors may outlive static teardown.
  static auto* center = new NotificationCenter;
  return *center;
}

NotificationCenter::NotificationCenter() : impl_(std::make_unique<Impl>()) {}
NotificationCenter::~NotificationCenter() = default;

ObserverId NotificationCenter::AddObserver(const std::string& name, NotificationHandler handler, const void* sender) {
  if (name.empty() || !handler) return 0;
  auto obs = std::make_shared<Observer>();
  obs->name = name;
  obs->sender = sender;
  obs->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Counting starts at 1, which leaves 0 free to mean a refused registration.
  obs->id = impl_->next_id++;
  impl_->observers.push_back(obs);
  return obs->id;
}

void NotificationCenter::RemoveObserver(ObserverId id, std::chrono::milliseconds max_wait) {
  std::shared_ptr<Observer> obs;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& list = impl_->observers;
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& o) { return o->id == id; });
    if (it == list.end()) return;
    obs = *it;
    list.erase(it);
  }
  std::unique_lock<std::mutex> lock(obs->mutex);
  obs->removed = true;
  const auto self = std::this_thread::get_id();
  // Calls on the remover's own thread are left out, since waiting for them would block until the
  // time-out. If `running` holds this thread and another, the wait lasts until the other leaves or
  // `max_wait` passes.
  obs->cv.wait_for(lock, max_wait, [&] {
    return std::all_of(obs->running.begin(), obs->running.end(), [&](std::thread::id t) { return t == self; });
  });
}

void NotificationCenter::Post(const std::string& name, const void* object) {
  // Shared ownership keeps an observer alive here even if it is removed before its turn.
  std::vector<std::shared_ptr<Observer>> targets;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& o : impl_->observers) {
      if (o->name == name && (o->sender == nullptr || o->sender == object)) targets.push_back(o);
    }
  }
  Notification note{name, object};
  const auto self = std::this_thread::get_id();
  for (const auto& obs : targets) {
    {
      std::lock_guard<std::mutex> lock(obs->mutex);
      // Checking the flag and joining `running` under one lock leaves no gap: either this post
      // sees the removal, or the remover sees this thread.
      if (obs->removed) continue;
      obs->running.push_back(self);
    }
    // Leaves the running list even if the handler throws, so a remover never waits for it.
    struct Leave {
      Observer* o;
      std::thread::id t;
      ~Leave() {
        {
          std::lock_guard<std::mutex> lock(o->mutex);
          auto it = std::find(o->running.begin(), o->running.end(), t);
          // Erases a single entry, so an outer call on the same thread stays recorded.
          if (it != o->running.end()) o->running.erase(it);
        }
        o->cv.notify_all();
      }
    } leave{obs.get(), self};
    obs->handler(note);
  }
}

}  // namespace platform
