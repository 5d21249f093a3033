#ifndef TESTS_SUPPORT_RTC_LOOPBACK_AGENT_H_
#define TESTS_SUPPORT_RTC_LOOPBACK_AGENT_H_

// The remote party of the loopback RTC channel: a scripted dialog agent that speaks the task
// protocol (flavour 3) on the data channel and plays a sine tone as its remote audio.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "convsdk/utils/json_utils.h"

namespace testing_support {

// What the agent does; copied when it acts, so a test may change it between steps.
struct LoopbackAgentScript {
  std::string uid = "loopback-agent";  // the agent's user id in the channel
  // "Started" this long after a successful join (0 allowed); none when send_started is false.
  bool send_started = true;
  std::chrono::milliseconds started_delay{0};
  // A DialogStateChanged "Listening" right after "Started".
  bool listening_after_started = true;
  // Pause between the messages of an answer.
  std::chrono::milliseconds step_delay{0};
  // The answer to a RequestToRespond: its text, then this many frames of a sine tone
  // (16 kHz mono 16-bit) of frame_samples samples each.
  std::string answer_text = "loopback answer";
  int sine_frames = 5;
  int frame_samples = 320;
  double sine_hz = 440.0;
  double sine_amplitude = 0.5;  // of full scale
  // The texts of RespondingEnded's payload.customInfo (LLM 500, TTS 300, avatar 300 ms).
  std::string llm_request_time = "1000";
  std::string llm_first_token_time = "1500";
  std::string tts_first_byte_time = "1800";
  std::string responding_start_time = "2100";
  // When set, a RequestToRespond is answered by a task failure with this code instead.
  std::optional<int32_t> fail_request_to_respond;
  // A Stop command (finish-task) is answered by "Stopped".
  bool answer_stop = true;
};

// One command the agent received on the data channel.
struct LoopbackAgentCommand {
  // The directive (payload.input.directive), else "Start" / "Stop" for run-task /
  // finish-task, "Custom" for another action, "" for text that is not a JSON object.
  std::string name;
  std::string text;       // as received
  convjson::Value json;   // parsed (null when not JSON)
};

// Where the agent's output goes: the loopback engine delivers it on its notifier thread, each
// item `delay` after the call, in call order for equal delays.
class LoopbackAgentOutlet {
 public:
  virtual ~LoopbackAgentOutlet() = default;
  virtual void SendMessage(std::string text, std::chrono::milliseconds delay) = 0;
  virtual void SendAudio(std::vector<int16_t> samples, std::chrono::milliseconds delay) = 0;
};

// The standard failure code the agent uses when asked for one.
constexpr int32_t kLoopbackAgentFailureCode = 40000004;

class LoopbackAgent {
 public:
  // A fresh dialog: a new dialog id, the started sequence. Called by the engine on its
  // notifier thread after a successful join.
  void OnJoined(const LoopbackAgentScript& script, LoopbackAgentOutlet& outlet);
  // A data-channel message the client sent (the engine's notifier thread).
  void OnCommand(const std::string& text, const LoopbackAgentScript& script, LoopbackAgentOutlet& outlet);

  // The task-failed message with `code` (its payload holds an empty "output" object, so a
  // client that forwards only messages with an output passes it on).
  std::string TaskFailedMessage(int32_t code, const std::string& message);
  // A flavour-3 event message: header event "task-started" for "Started", "task-finished" for
  // "Stopped", else "result-generated"; payload.output holds the event, the dialog id, the
  // round id and `output`'s members; `payload` members are merged into the payload.
  std::string EventMessage(const std::string& event, const convjson::Value& output = convjson::Value(),
                           const convjson::Value& payload = convjson::Value());

  // Every command received so far, oldest first.
  std::vector<LoopbackAgentCommand> Commands() const;
  std::vector<std::string> CommandNames() const;
  // Waits until `count` commands named `name` arrived; false after `deadline`.
  bool WaitForCommand(const std::string& name, int count = 1,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // The dialog id of the latest join.
  std::string DialogId() const;

 private:
  void Answer(const LoopbackAgentScript& script, LoopbackAgentOutlet& outlet);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<LoopbackAgentCommand> commands_;  // guarded by mutex_
  std::string task_id_;                         // guarded by mutex_; from the latest command
  std::string dialog_id_;                       // guarded by mutex_
  std::string round_id_;                        // guarded by mutex_
  int dialogs_ = 0;                             // guarded by mutex_
  int rounds_ = 0;                              // guarded by mutex_
  int requests_ = 0;                            // guarded by mutex_
  double phase_ = 0;                            // guarded by mutex_; of the sine tone
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_RTC_LOOPBACK_AGENT_H_
