// The example host: a spoken dialog through the Veritalk engine API, from the command line.
//
//   VERITALK_API_KEY=... veritalk_dialog --url wss://... --input question.wav
//   veritalk_dialog --input question.wav          (the local dialog service, TLS, local CA)
//
// It streams the WAV file in real time as microphone audio, decides with a simple energy
// gate when the user speaks (VoiceDetectedBegin / VoiceDetectedEnd), prints the dialog's
// states, events and texts as they arrive, and writes the synthesised answer to a WAV file.
// Exit status: 0 when every turn was answered, 1 on a failure or time-out, 2 for bad usage.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/conv_codes.h"
#include "host/console.h"
#include "host/dialog_host.h"
#include "host/dialog_options.h"
#include "host/energy_gate.h"
#include "host/host_text.h"
#include "host/local_service.h"
#include "host/wav_reader.h"
#include "host/wav_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using example::Console;

std::string RandomKey() {
  unsigned char bytes[16] = {};
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, bytes, sizeof(bytes)) != static_cast<ssize_t>(sizeof(bytes))) bytes[0] ^= 0x5a;
    close(fd);
  }
  std::string key = "sk-local-";
  const char* hex = "0123456789abcdef";
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.3f s", s);
  return buf;
}

// How the local service ends a turn: it stands in for the service's own end-of-speech
// detection, so it ends each turn after as much audio as the input's shortest utterance
// (pre-roll included) puts upstream.
void SetServiceTurn(const example::DialogOptions& o, const example::WavAudio& wav,
                    example::LocalServiceOptions* service, Console* console) {
  const auto segments = example::FindSpeech(o.gate, wav.samples.data(), wav.samples.size());
  if (segments.empty()) {
    console->Line("warning: no speech found in the input (gate at " +
                  std::to_string(static_cast<int>(o.gate.threshold_db)) + " dBFS)");
    return;
  }
  uint64_t frames = UINT64_MAX;
  for (const auto& s : segments) {
    frames = std::min<uint64_t>(frames, s.last_loud_frame + 1 - s.first_frame);
  }
  const int64_t ms = static_cast<int64_t>(frames) * o.gate.frame_ms;
  if (o.upstream_format == "pcm") {
    service->turn_bytes = ms * o.gate.sample_rate_hz * 2 / 1000;
    service->turn_frames = 1 << 30;
  } else {
    // Ogg Opus goes up in 100 ms pieces, the raw Opus forms in 20 ms packets.
    const int64_t per_frame_ms = o.upstream_format == "opus" ? 100 : 20;
    service->turn_frames = std::max<int64_t>(1, ms / per_frame_ms);
    service->turn_bytes = int64_t{1} << 40;
  }
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

int Run(const example::DialogOptions& o) {
  Console console;
  example::WavAudio wav;
  std::string error;
  if (!example::ReadWavFile(o.input, &wav, &error)) {
    std::fprintf(stderr, "veritalk_dialog: %s: %s\n", o.input.c_str(), error.c_str());
    return 2;
  }
  if (wav.channels != 1 || wav.sample_rate_hz != o.gate.sample_rate_hz) {
    std::fprintf(stderr,
                 "veritalk_dialog: %s is %d Hz with %d channel(s); the microphone stream is "
                 "%d Hz mono (convert it, e.g. sox in.wav -r 16000 -c 1 -b 16 out.wav)\n",
                 o.input.c_str(), wav.sample_rate_hz, wav.channels, o.gate.sample_rate_hz);
    return 2;
  }

  example::HostSettings host;
  host.mode = o.mode;
  host.upstream_format = o.upstream_format;
  host.upstream_rate_hz = o.gate.sample_rate_hz;
  host.downstream_format = o.downstream_format;
  host.downstream_rate_hz = o.downstream_rate_hz;
  host.app_id = o.app_id;
  host.workspace_id = o.workspace_id;
  host.log_level = o.log_level;
  host.verbose = o.verbose;
  const char* env_key = std::getenv(o.api_key_env.c_str());
  host.api_key = env_key != nullptr ? env_key : "";

  example::LocalService service;
  if (o.url.empty()) {
    if (host.api_key.empty()) host.api_key = RandomKey();
    example::LocalServiceOptions so;
    so.python = o.python;
    so.script = o.service_script.empty()
                    ? std::string(VERITALK_SOURCE_DIR) + "/tests/service/dialog_service.py"
                    : o.service_script;
    so.api_key = host.api_key;
    so.recognised = o.recognised;
    so.answer = o.answer;
    so.keep_files = o.keep_files;
    SetServiceTurn(o, wav, &so, &console);
    if (!service.Start(so, &error)) {
      std::fprintf(stderr, "veritalk_dialog: %s\n", error.c_str());
      return 1;
    }
    host.url = service.Url();
    console.Line("local dialog service: " + host.url + " (TLS, local CA " + service.ca_file() +
                 ")");
  } else {
    if (host.api_key.empty()) {
      std::fprintf(stderr, "veritalk_dialog: set the API key in $%s\n", o.api_key_env.c_str());
      return 2;
    }
    host.url = o.url;
    console.Line("dialog service: " + host.url);
  }
  console.Line("API key " + example::MaskKey(host.api_key) + ", mode " + o.mode +
               ", upstream " + o.upstream_format + ", downstream " + o.downstream_format + " " +
               std::to_string(o.downstream_rate_hz) + " Hz");
  console.Line("input " + o.input + ": " +
               Seconds(static_cast<double>(wav.samples.size()) / wav.sample_rate_hz));

  const auto deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  int status = 0;
  std::vector<uint8_t> answer;
  std::vector<std::string> states;
  {
    example::DialogHost dialog(host, &console);
    const int ret = dialog.Connect();
    if (ret != 0) {
      console.Line("connect failed: " + std::to_string(ret) + " (" +
                   convsdk::GetConvResultCodeText(ret) + ")");
      return 1;
    }
    if (!dialog.WaitForDialogState(1, deadline)) {
      console.Line("the dialog did not start listening");
      return 1;
    }

    // The microphone: the file, then silence until every turn has been answered.
    example::EnergyGate gate(o.gate);
    const size_t frame = o.gate.FrameSamples();
    const std::vector<int16_t> silence(frame, 0);
    const auto period = std::chrono::milliseconds(o.gate.frame_ms);
    auto due = Clock::now();
    size_t pos = 0;
    bool timed_out = false;
    for (;;) {
      const bool from_file = pos + frame <= wav.samples.size();
      const int16_t* samples = from_file ? wav.samples.data() + pos : silence.data();
      if (from_file) pos += frame;
      dialog.SendAudio(samples, frame);
      switch (gate.Process(samples, frame)) {
        case example::GateEvent::kBegin:
          dialog.VoiceBegin(gate.preroll());
          break;
        case example::GateEvent::kEnd:
          dialog.VoiceEnd();
          break;
        case example::GateEvent::kNone:
          break;
      }
      if (dialog.Broken()) break;
      if (!from_file && !gate.open() && dialog.TurnsSettled()) break;
      if (Clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      due += period;
      std::this_thread::sleep_until(due);
    }
    if (timed_out) console.Line("timed out after " + std::to_string(o.timeout_s) + " s");
    if (timed_out || dialog.Broken()) status = 1;
    dialog.Disconnect();
    answer = dialog.AnswerPcm();
    states = dialog.StatesSeen();
  }

  if (!example::WriteWavFile(o.output, answer, o.downstream_rate_hz, 1, &error)) {
    std::fprintf(stderr, "veritalk_dialog: %s\n", error.c_str());
    return 1;
  }
  const double answer_s = static_cast<double>(answer.size()) / 2 / o.downstream_rate_hz;
  console.Line("dialog states: " + Join(states, " -> "));
  std::string sent;
  if (o.url.empty() && o.downstream_format == "pcm") {
    const double sent_s =
        static_cast<double>(service.SentAudioBytes()) / 2 / o.downstream_rate_hz;
    sent = " (the service sent " + Seconds(sent_s) + ")";
  }
  console.Line("answer: " + Seconds(answer_s) + " of audio written to " + o.output + sent);
  if (answer.empty()) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  example::DialogOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!example::ParseDialogOptions(args, &options, &error)) {
    std::fprintf(stderr, "veritalk_dialog: %s\n\n%s", error.c_str(),
                 example::DialogUsage("veritalk_dialog").c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(example::DialogUsage("veritalk_dialog").c_str(), stdout);
    return 0;
  }
  return Run(options);
}
