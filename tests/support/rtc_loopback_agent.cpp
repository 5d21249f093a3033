/*
 * Plays the service side of a dialog by turning received JSON commands into reply messages and
 * audio, handed to an outlet with delays. Joining sets up the dialog id and opening events; each
 * command is then recorded, waiters are woken, and a reply follows if the script asks for one. One
 * mutex covers ids, counters, history and tone phase. The message builders lock it themselves, and
 * it is not recursive, so callers must release it before building a message.
 */
#include "support/rtc_loopback_agent.h"

#include <cmath>
#include <utility>

namespace testing_support {
namespace {

constexpr double kSampleRateHz = 16000.0;
constexpr double kTwoPi = 6.283185307179586;

// A non-empty directive wins over the header action: run-task with directive "Foo" yields "Foo",
// while without a directive it yields "Start".
std::string CommandName(const convjson::Value& root, bool parsed) {
  if (!parsed || !root.isObject()) return "";
  const convjson::Value& input = convsdk::json::Member(convsdk::json::Member(root, "payload"), "input");
  std::string directive;
  if (convsdk::json::GetString(input, "directive", &directive) && !directive.empty()) return directive;
  std::string action;
  convsdk::json::GetString(convsdk::json::Member(root, "header"), "action", &action);
  if (action == "run-task") return "Start";
  if (action == "finish-task") return "Stop";
  return "Custom";
}

}  // namespace

std::string LoopbackAgent::EventMessage(const std::string& event, const convjson::Value& output,
                                        const convjson::Value& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value header(convjson::objectValue);
  header["event"] = event == "Started"   ? "task-started"
                    : event == "Stopped" ? "task-finished"
                                         : "result-generated";
  if (!task_id_.empty()) header["task_id"] = task_id_;
  // Failure messages draw on the same counter, so ids run loopback-1, loopback-2 and so on without
  // repeats within one agent.
  header["request_id"] = "loopback-" + std::to_string(++requests_);
  header["status_code"] = 200;
  header["status_name"] = "Success";
  header["status_message"] = "Success";
  convjson::Value body(convjson::objectValue);
  body["event"] = event;
  if (!dialog_id_.empty()) body["dialog_id"] = dialog_id_;
  if (!round_id_.empty()) body["round_id"] = round_id_;
  // Copied after the standard members, so a key such as "round_id" in `output` replaces the
  // agent's own value.
  if (output.isObject()) {
    for (const auto& key : output.getMemberNames()) body[key] = output[key];
  }
  convjson::Value message(convjson::objectValue);
  message["header"] = header;
  message["payload"]["output"] = body;
  // Merged last and at the payload's top level; a member named "output" here would replace the
  // whole body built above.
  if (payload.isObject()) {
    for (const auto& key : payload.getMemberNames()) message["payload"][key] = payload[key];
  }
  return convsdk::json::WriteCompact(message);
}

std::string LoopbackAgent::TaskFailedMessage(int32_t code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  convjson::Value header(convjson::objectValue);
  header["event"] = "task-failed";
  if (!task_id_.empty()) header["task_id"] = task_id_;
  header["request_id"] = "loopback-" + std::to_string(++requests_);
  header["status_code"] = code;
  header["status_name"] = "TaskFailed";
  header["status_message"] = text;
  header["error_code"] = code;
  header["error_message"] = text;
  convjson::Value payload(convjson::objectValue);
  payload["error_code"] = code;
  payload["error_message"] = text;
  payload["terminate"] = true;
  payload["output"] = convjson::Value(convjson::objectValue);
  convjson::Value message(convjson::objectValue);
  message["header"] = header;
  message["payload"] = payload;
  return convsdk::json::WriteCompact(message);
}

void LoopbackAgent::OnJoined(const LoopbackAgentScript& script, LoopbackAgentOutlet& outlet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dialog_id_ = "loopback-dialog-" + std::to_string(++dialogs_);
    // Leaves round_id out of "Started"; a rejoin would otherwise carry the previous dialog's
    // round.
    round_id_.clear();
  }
  if (!script.send_started) return;
  outlet.SendMessage(EventMessage("Started"), script.started_delay);
  if (script.listening_after_started) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      round_id_ = "loopback-round-" + std::to_string(++rounds_);
    }
    convjson::Value state(convjson::objectValue);
    state["state"] = "Listening";
    // Same delay as "Started", so the order of the two rests on the outlet keeping call order.
    outlet.SendMessage(EventMessage("DialogStateChanged", state), script.started_delay);
  }
}

void LoopbackAgent::OnCommand(const std::string& text, const LoopbackAgentScript& script,
                              LoopbackAgentOutlet& outlet) {
  convjson::Value root;
  const bool parsed = convsdk::json::Parse(text, &root);
  LoopbackAgentCommand command{CommandName(root, parsed), text, parsed ? root : convjson::Value()};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string task_id;
    // Done before any reply is built, so the reply carries this command's task id. A command
    // without one leaves the earlier id in force.
    if (convsdk::json::GetString(convsdk::json::Member(root, "header"), "task_id", &task_id) && !task_id.empty()) {
      task_id_ = task_id;
    }
    commands_.push_back(command);
  }
  // Waiters may wake before the reply below reaches the outlet, so a seen command does not mean an
  // answered one.
  cv_.notify_all();
  if (command.name == "RequestToRespond") {
    if (script.fail_request_to_respond) {
      outlet.SendMessage(TaskFailedMessage(*script.fail_request_to_respond, "loopback task failed"),
                         std::chrono::milliseconds(0));
    } else {
      Answer(script, outlet);
    }
  } else if (command.name == "Stop" && script.answer_stop) {
    outlet.SendMessage(EventMessage("Stopped"), std::chrono::milliseconds(0));
  }
}

void LoopbackAgent::Answer(const LoopbackAgentScript& script, LoopbackAgentOutlet& outlet) {
  std::chrono::milliseconds at{0};
  // Delays count from the call to Answer and add up. With a step_delay of 20 ms the four messages
  // before the audio go at 0, 20, 40 and 60, the audio and RespondingEnded at 80, and Listening at
  // 100.
  auto send = [&](const std::string& message) {
    outlet.SendMessage(message, at);
    at += script.step_delay;
  };
  convjson::Value state(convjson::objectValue);
  state["state"] = "Thinking";
  send(EventMessage("DialogStateChanged", state));
  state["state"] = "Responding";
  send(EventMessage("DialogStateChanged", state));
  send(EventMessage("RespondingStarted"));
  convjson::Value content(convjson::objectValue);
  content["text"] = script.answer_text;
  content["finished"] = true;
  // Mirrored at the payload's top, as the dialog service does.
  send(EventMessage("RespondingContent", content, content));

  for (int f = 0; f < script.sine_frames; ++f) {
    // A negative frame_samples counts as 0, which still sends empty frames; a sine_frames of 0 or
    // less sends none.
    std::vector<int16_t> samples(static_cast<size_t>(script.frame_samples > 0 ? script.frame_samples : 0));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& s : samples) {
        // The amplitude must stay within 1 to fit 16 bits; 0.5 peaks near 16384.
        s = static_cast<int16_t>(std::lround(script.sine_amplitude * 32767.0 * std::sin(phase_)));
        // The phase carries over between frames and answers, so the tone has no jumps. At 440 Hz a
        // 320-sample frame holds 8.8 cycles, so restarting at zero would break the wave at each
        // frame edge. The fmod keeps the phase within one turn.
        phase_ = std::fmod(phase_ + kTwoPi * script.sine_hz / kSampleRateHz, kTwoPi);
      }
    }
    // `at` does not advance here, so all frames share one delay and keep their order through the
    // outlet.
    outlet.SendAudio(std::move(samples), at);
  }

  convjson::Value info(convjson::objectValue);
  info["llmRequestTime"] = script.llm_request_time;
  info["llmFirstTokenTime"] = script.llm_first_token_time;
  info["ttsFirstByteTime"] = script.tts_first_byte_time;
  info["respondingStartTime"] = script.responding_start_time;
  convjson::Value payload(convjson::objectValue);
  payload["customInfo"] = info;
  send(EventMessage("RespondingEnded", convjson::Value(), payload));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Advanced only after RespondingEnded is built: an answer in loopback-round-1 ends under that
    // id, and the Listening below opens loopback-round-2.
    round_id_ = "loopback-round-" + std::to_string(++rounds_);
  }
  state["state"] = "Listening";
  send(EventMessage("DialogStateChanged", state));
}

std::vector<LoopbackAgentCommand> LoopbackAgent::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<std::string> LoopbackAgent::CommandNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& c : commands_) names.push_back(c.name);
  return names;
}

bool LoopbackAgent::WaitForCommand(const std::string& name, int count, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the whole history, including commands that came before the call, so waiting for a
  // second "Stop" needs a count of 2.
  return cv_.wait_for(lock, deadline, [&] {
    int seen = 0;
    for (const auto& c : commands_) seen += c.name == name ? 1 : 0;
    return seen >= count;
  });
}

std::string LoopbackAgent::DialogId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dialog_id_;
}

}  // namespace testing_support
