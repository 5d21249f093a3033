/*
 * Turns the callbacks of a keyword service into a log that a test can wait on and read back.
 * Callbacks append text entries to one list and wake the waiters, while audio bytes are kept as a
 * whole, per keyword, and as a count of those outside a keyword. One mutex guards all of this,
 * because callbacks may come from another thread than the one that asks. The readers return
 * copies, and nothing resets the log, so a fresh count needs a fresh listener.
 */
#ifndef TESTS_COMMON_ENGINE_CORE_KWS_KWS_TEST_LISTENER_H_
#define TESTS_COMMON_ENGINE_CORE_KWS_KWS_TEST_LISTENER_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws.h"

namespace kws_service_test {

// Records every listener call, in order, with the keyword texts and the data bytes.
class RecordingKwsListener : public vkssdk::KwsListener {
 public:
  // A null keyword or tag is logged as empty text, since adding a null pointer to a std::string is
  // undefined.
  void OnKeywordSpotted(const vkssdk::SdkKwsResult& r) override {
    Add(std::string("Spotted:") + (r.keyword != nullptr ? r.keyword : "") + ":" +
        (r.tag != nullptr ? r.tag : ""));
  }
  void OnKeywordTrusted(const vkssdk::SdkKwsResult& r) override {
    Add(std::string("Trusted:") + (r.keyword != nullptr ? r.keyword : ""));
  }
  void OnKeywordStart() override {
    {
      // The inner scope gives the lock back before Add takes it again, as std::mutex is not
      // recursive. The new entry exists before "Start" is logged, so a test woken by "Start" finds
      // it in keyword_data().
      std::lock_guard<std::mutex> lock(mutex_);
      keyword_data_.emplace_back();
      keyword_open_ = true;
    }
    Add("Start");
  }
  void OnKeywordData(const unsigned char* data, int bytes) override {
    // Logs "Data" itself instead of through Add, which would lock the held mutex a second time.
    std::lock_guard<std::mutex> lock(mutex_);
    data_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    if (keyword_open_) {
      keyword_data_.back().append(reinterpret_cast<const char*>(data), static_cast<size_t>(bytes));
    } else {
      stray_bytes_ += static_cast<size_t>(bytes);
    }
    chunks_.push_back(bytes);
    calls_.push_back("Data");
    cond_.notify_all();
  }
  void OnKeywordEnd() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keyword_open_ = false;
    }
    Add("End");
  }
  void OnDebugWavPath(vkssdk::VksKeywordType type, const char*) override {
    Add("WavPath:" + std::to_string(static_cast<int>(type)));
  }
  void OnProactiveEnd() override { Add("Proactive"); }

  // Calls with runs of "Data" and of "Proactive" folded to one entry each.
  std::vector<std::string> Folded() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : calls_) {
      // Only neighbours fold: Data, Data, Trusted:AB, Data becomes Data, Trusted:AB, Data.
      if ((c == "Data" || c == "Proactive") && !out.empty() && out.back() == c) continue;
      out.push_back(c);
    }
    return out;
  }
  bool WaitFor(const std::string& call, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate searches the whole log before sleeping, so a call made earlier counts at once;
    // on timeout the result is false. To wait for a repeat, use WaitForCount.
    return cond_.wait_for(lock, limit, [&] {
      for (const auto& c : calls_) if (c == call) return true;
      return false;
    });
  }
  bool WaitForCount(const std::string& call, int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, limit, [&] {
      int n = 0;
      for (const auto& c : calls_) n += c == call ? 1 : 0;
      return n >= count;
    });
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c == call ? 1 : 0;
    return n;
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  // Data bytes handed over while no keyword was open (after an OnKeywordEnd).
  size_t stray_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stray_bytes_;
  }
  // The data of each keyword, from its OnKeywordStart to its OnKeywordEnd.
  std::vector<std::string> keyword_data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return keyword_data_;
  }
  std::vector<int> chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
  }

 private:
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
    cond_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::string data_;                // guarded by mutex_
  std::vector<int> chunks_;         // guarded by mutex_
  std::vector<std::string> keyword_data_;  // guarded by mutex_
  bool keyword_open_ = false;              // guarded by mutex_
  size_t stray_bytes_ = 0;                 // guarded by mutex_
};

}  // namespace kws_service_test

#endif  // TESTS_COMMON_ENGINE_CORE_KWS_KWS_TEST_LISTENER_H_
