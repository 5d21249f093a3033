#include "host/dialog_host.h"

#include <cstdio>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/engine/conversation.h"
#include "host/host_text.h"

namespace example {

namespace {

using convsdk::ConvEvent;

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

std::string EventName(const std::string& response) {
  Json::Value root;
  std::string name;
  if (ParseJsonObject(response, &root) &&
      (JsonString(JsonMember(root, "header"), "name", &name) ||
       JsonString(JsonMember(JsonMember(root, "payload"), "output"), "event", &name)) &&
      !name.empty()) {
    return name;
  }
  return "OtherMessage";
}

const char* DialogStateName(int state) {
  switch (state) {
    case 0: return "Idle";
    case 1: return "Listening";
    case 2: return "Responding";
    case 3: return "Thinking";
    default: return "Unknown";
  }
}

std::string BuildConnectConfig(const HostSettings& s) {
  Json::Value root(Json::objectValue);
  root["chain_mode"] = "ws";
  root["mode"] = s.mode;
  root["url"] = s.url;
  root["apikey"] = s.api_key;
  root["ws_version"] = 3;
  root["app_id"] = s.app_id;
  root["workspace_id"] = s.workspace_id;
  root["log_level"] = s.log_level;
  root["save_log"] = false;
  root["save_wav"] = false;
  root["ping_interval_ms"] = 2000;
  root["heart_beat_interval_ms"] = 20000;
  root["recv_timeout"] = 2000;
  // No on-device echo canceller or voice detector: the host decides when the user speaks.
  root["acoustic_echo_cancelling_attributes"]["enable_aec_module"] = false;
  root["voice_activity_detection_attributes"]["enable_vad_module"] = false;
  root["voice_activity_detection_attributes"]["enable_external_vad_module"] = true;
  root["upstream"]["type"] = "AudioOnly";
  root["upstream"]["audio_format"] = s.upstream_format;
  root["upstream"]["sample_rate"] = s.upstream_rate_hz;
  root["downstream"]["audio_format"] = s.downstream_format;
  root["downstream"]["sample_rate"] = s.downstream_rate_hz;
  root["client_info"]["user_id"] = "veritalk-example-user";
  return WriteJsonCompact(root);
}

bool ReadContentText(const std::string& response, std::string* text, bool* finished) {
  Json::Value root;
  if (!ParseJsonObject(response, &root)) return false;
  const Json::Value& payload = JsonMember(root, "payload");
  for (const Json::Value* where : {&payload, &JsonMember(payload, "output")}) {
    if (JsonString(*where, "text", text)) {
      const Json::Value& flag = JsonMember(*where, "finished");
      *finished = flag.isBool() && flag.asBool();
      return true;
    }
  }
  return false;
}

DialogHost::DialogHost(const HostSettings& settings, Console* console)
    : settings_(settings), console_(console) {}

DialogHost::~DialogHost() {
  if (conversation_ == nullptr) return;
  conversation_->Disconnect();
  // 66 only while another instance connects; this host has just one.
  conversation_->DestroyConversation();
  conversation_ = nullptr;
}

int DialogHost::Connect() {
  if (conversation_ == nullptr) {
    conversation_ = convsdk::Conversation::CreateConversation(&DialogHost::OnEvent,
                                                              &DialogHost::OnLog, this);
  }
  const std::string config = BuildConnectConfig(settings_);
  return conversation_->Connect(config.c_str());
}

int DialogHost::Disconnect() {
  if (conversation_ == nullptr) return 0;
  return conversation_->Disconnect();
}

int DialogHost::SendAudio(const int16_t* samples, size_t count) {
  if (conversation_ == nullptr || samples == nullptr || count == 0) return 0;
  // 16-bit little-endian PCM, as the samples lie in memory on this host.
  return conversation_->SendAudioData(reinterpret_cast<const unsigned char*>(samples),
                                      count * sizeof(int16_t), convsdk::kEncoderTypePcm, 0);
}

int DialogHost::VoiceBegin(const std::vector<uint8_t>& preroll) {
  if (conversation_ == nullptr) return convsdk::kUninitialized;
  const int ret = conversation_->SetAction(convsdk::kVoiceDetectedBegin, preroll.data(),
                                           preroll.size());
  const int ms = static_cast<int>(preroll.size() * 1000 / 2 / settings_.upstream_rate_hz);
  if (ret == 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      turn_open_ = true;
      awaiting_answer_ = true;
      answer_responding_ = false;
    }
    Print("voice begin: the user speaks (" + std::to_string(ms) + " ms pre-roll)");
  } else {
    Print("voice begin refused by the engine (" + std::to_string(ret) + ")");
  }
  return ret;
}

int DialogHost::VoiceEnd() {
  bool open = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open = turn_open_;
    turn_open_ = false;
  }
  if (settings_.mode != "duplex") {
    Print("voice end: the user stopped (tap-to-talk: the service ends the turn)");
    return 0;
  }
  if (!open) {
    Print("voice end: the user stopped (the service has already ended the turn)");
    return 0;
  }
  const int ret = conversation_->SetAction(convsdk::kVoiceDetectedEnd, nullptr, 0);
  Print("voice end: the user stopped (" + std::string(ret == 0 ? "sent" : "refused: " +
                                                                        std::to_string(ret)) +
        ")");
  return ret;
}

bool DialogHost::WaitForDialogState(int state, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return dialog_state_ == state || broken_; }) &&
         dialog_state_ == state;
}

bool DialogHost::TurnsSettled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return !awaiting_answer_;
}

bool DialogHost::Broken() {
  std::lock_guard<std::mutex> lock(mutex_);
  return broken_;
}

std::vector<uint8_t> DialogHost::AnswerPcm() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_pcm_;
}

std::vector<std::string> DialogHost::StatesSeen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return states_seen_;
}

void DialogHost::OnEvent(ConvEvent* event, void* user_data) {
  if (event == nullptr || user_data == nullptr) return;
  static_cast<DialogHost*>(user_data)->HandleEvent(event);
}

void DialogHost::OnLog(convsdk::ConvLogLevel level, const char* line, void* user_data) {
  (void)level;
  auto* host = static_cast<DialogHost*>(user_data);
  if (host == nullptr || line == nullptr || !host->settings_.verbose) return;
  std::fprintf(stderr, "%s\n", line);
}

void DialogHost::HandleEvent(ConvEvent* e) {
  const int type = e->GetMsgType();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (type) {
      case ConvEvent::kConversationConnected:
        line = "connected to the dialog service";
        break;
      case ConvEvent::kConnectionConnected:
        line = "event ConnectionConnected";
        break;
      case ConvEvent::kConnectionDisconnected:
        line = "disconnected from the dialog service";
        break;
      case ConvEvent::kConversationStarted:
        line = "event ConversationStarted";
        break;
      case ConvEvent::kConversationCompleted:
        line = "event ConversationCompleted";
        break;
      case ConvEvent::kConversationFailed:
        broken_ = true;
        line = "error " + std::to_string(e->GetStatusCode()) + ": " + e->GetErrorMessage();
        break;
      case ConvEvent::kSentenceBegin:
        line = "event SpeechStarted";
        break;
      case ConvEvent::kSentenceEnd:
        turn_open_ = false;
        line = "event SpeechEnded";
        break;
      case ConvEvent::kDataOutputStarted:
        line = "event RespondingStarted";
        break;
      case ConvEvent::kDataOutputCompleted:
        line = "event RespondingEnded";
        break;
      case ConvEvent::kRequestAccepted:
      case ConvEvent::kVoiceRequestAccepted:
        line = "event RequestAccepted (the user may speak over the answer)";
        break;
      case ConvEvent::kRequestDenied:
      case ConvEvent::kVoiceRequestDenied:
        line = "event RequestDenied";
        break;
      case ConvEvent::kVoiceTimeout:
        line = "event VoiceTimeout";
        break;
      case ConvEvent::kDialogStateChanged: {
        const int state = e->GetDialogStateChanged();
        if (state != dialog_state_) {
          dialog_state_ = state;
          states_seen_.push_back(DialogStateName(state));
          if (state == 2 && awaiting_answer_) answer_responding_ = true;
          if (state == 1 && answer_responding_) {
            awaiting_answer_ = false;
            answer_responding_ = false;
          }
          line = std::string("dialog state: ") + DialogStateName(state);
        }
        break;
      }
      case ConvEvent::kSpeechContent:
      case ConvEvent::kRespondingContent: {
        std::string text;
        bool finished = false;
        if (ReadContentText(e->GetAllResponse(), &text, &finished)) {
          line = std::string(type == ConvEvent::kSpeechContent ? "user: " : "agent: ") +
                 Quote(text) + (finished ? "" : " ...");
        }
        break;
      }
      case ConvEvent::kBinary: {
        const unsigned char* data = e->GetBinaryDataInChar();
        const int size = e->GetBinaryDataSize();
        if (data != nullptr && size > 0) answer_pcm_.insert(answer_pcm_.end(), data, data + size);
        break;
      }
      case ConvEvent::kOtherMessage:
        line = std::string("event ") + EventName(e->GetAllResponse());
        break;
      case ConvEvent::kSoundLevel:
      case ConvEvent::kNetworkStatus:
        break;
      default:
        line = std::string("event ") + e->GetMsgTypeString();
        break;
    }
  }
  changed_.notify_all();
  if (!line.empty()) Print(line);
}

}  // namespace example
