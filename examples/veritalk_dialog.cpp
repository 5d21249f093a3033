// The example host: a spoken dialog through the public dialog class Veritalk, from the
// command line.
//
//   VERITALK_API_KEY=... veritalk_dialog --url wss://... --input question.wav
//   veritalk_dialog --input question.wav          (the local dialog service, TLS, local CA)
//
// It streams the WAV file in real time as microphone audio, then silence, while the dialog
// finds the user's turns: by default the engine's own voice detector starts them (its model
// files lie in the workspace); with `--vad service` (duplex only) the service's speech
// detection does. It prints the dialog's states, events and texts as they arrive and writes
// the synthesised answer to a WAV file.
// Whoever starts a turn, the service ends it (in duplex and tap-to-talk it finds the end of
// the speech in what it receives); an input without speech gets no answer. In push-to-talk
// the example presses "talk" as the input starts and lets go 300 ms after its last word; in
// keyword duplex the dialog sleeps until the keyword spotter hears the wake phrase, which the
// input says first.
// Exit status: 0 when an answer came, 1 on a failure, a time-out or no answer, 2 for bad usage
// or an input file or workspace that cannot be used.

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/console.h"
#include "host/dialog_options.h"
#include "host/energy_gate.h"
#include "host/host_text.h"
#include "host/local_service.h"
#include "host/veritalk_host.h"
#include "host/wav_reader.h"
#include "host/wav_writer.h"
#include "platform/ResourceFolder.h"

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

// The local service finds the end of the user's speech only in PCM (its energy gate). With
// Opus upstream it is told to end the turn once the whole input has gone up: Ogg Opus goes up
// in 100 ms pieces, the raw Opus forms in 20 ms packets; in duplex with the service's speech
// detection the audio streams on without pause, and Ogg Opus becomes raw Opus.
void SetOpusServiceTurn(const example::DialogOptions& o, const example::WavAudio& wav,
                        example::LocalServiceOptions* service) {
  // In push-to-talk the release of the button ends the turn.
  if (o.upstream_format == "pcm" || o.mode == "push2talk") return;
  const int64_t ms = static_cast<int64_t>(wav.samples.size()) * 1000 / o.gate.sample_rate_hz;
  const bool streams = !example::UsesInternalVad(o);
  const int64_t per_frame_ms = o.upstream_format == "opus" && !streams ? 100 : 20;
  service->turn_frames = std::max<int64_t>(1, ms / per_frame_ms);
}

// Push-to-talk: where the user lets go of "talk", 300 ms after the input's last loud frame
// (before the service's 600 ms of silence would end the turn itself), or at the input's end
// when the input check finds no speech.
size_t TalkReleaseSample(const example::EnergyGateConfig& gate, const example::WavAudio& wav) {
  const std::vector<example::SpeechSegment> speech =
      example::FindSpeech(gate, wav.samples.data(), wav.samples.size());
  if (speech.empty()) return wav.samples.size();
  const uint64_t frames = speech.back().last_loud_frame + 1 + 300 / gate.frame_ms;
  return std::min<size_t>(wav.samples.size(), static_cast<size_t>(frames) * gate.FrameSamples());
}

std::string Join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// The workspace as an absolute path: the option's folder, else the library's resource folder,
// else the one the build wrote beside the library.
std::string Workspace(const example::DialogOptions& o) {
  std::string dir = o.workspace;
  if (dir.empty()) {
    const std::optional<std::string> found = platform::ResourceDirectory();
    dir = found ? *found : std::string(VERITALK_RESOURCE_DIR);
  }
  if (!dir.empty() && dir[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) != nullptr) dir = std::string(cwd) + "/" + dir;
  }
  return dir;
}

bool Readable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// The engine's voice detector needs these two files of the workspace.
std::vector<std::string> MissingDetectorFiles(const std::string& workspace) {
  std::vector<std::string> missing;
  for (const char* name : {"ol_vad/ol_vad.cfg", "ol_vad.bin"}) {
    const std::string path = workspace + "/" + name;
    if (!Readable(path)) missing.push_back(path);
  }
  return missing;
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
  const std::string workspace = Workspace(o);
  if (!platform::SetResourceDirectory(workspace)) {
    // Refused for what it is: not there, or not a folder.
    struct stat st {};
    const std::string why = stat(workspace.c_str(), &st) != 0 ? std::strerror(errno)
                            : S_ISDIR(st.st_mode)            ? "not usable"
                                                             : "not a folder";
    std::fprintf(stderr, "veritalk_dialog: cannot use %s as the workspace: %s\n",
                 workspace.c_str(), why.c_str());
    return 2;
  }
  const bool internal_vad = example::UsesInternalVad(o);

  example::VeritalkHostSettings host;
  host.mode = o.mode;
  host.internal_vad = internal_vad;
  host.aec = o.aec == "on";
  host.upstream_format = o.upstream_format;
  host.downstream_format = o.downstream_format;
  host.downstream_rate_hz = o.downstream_rate_hz;
  host.app_id = o.app_id;
  host.workspace_id = o.workspace_id;
  host.verbose = o.verbose;
  // Told what the input says (the demo's question), the local service answers with it;
  // otherwise its recognised text is its own script's.
  host.scripted_recognition = o.url.empty() && o.recognised.empty();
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
    SetOpusServiceTurn(o, wav, &so);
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
  const bool push2talk = o.mode == "push2talk";
  const bool kws = o.mode == "kws_duplex";
  const std::string turns =
      push2talk ? "turns started and ended by the host's talk button"
                : std::string(kws ? "woken by the keyword spotter, " : "") + "turns started by " +
                      (internal_vad ? "the engine's voice detector" : "the service") +
                      " and ended by the service";
  console.Line("API key " + example::MaskKey(host.api_key) + ", mode " + o.mode + ", " + turns +
               ", echo cancelling " + o.aec + ", upstream " +
               o.upstream_format + ", downstream " + o.downstream_format + " " +
               std::to_string(o.downstream_rate_hz) + " Hz");
  console.Line("workspace " + workspace);
  console.Line("input " + o.input + ": " +
               Seconds(static_cast<double>(wav.samples.size()) / wav.sample_rate_hz));

  const auto deadline = Clock::now() + std::chrono::seconds(o.timeout_s);
  int status = 0;
  std::vector<uint8_t> answer;
  std::vector<std::string> states;
  std::string error_key, error_message;
  bool timed_out = false;
  {
    example::VeritalkHost dialog(host, &console);
    // Push-to-talk and keyword duplex listen only once the user acts: the press of "talk",
    // the wake phrase. Push-to-talk is ready when Idle (the service's Listening held back);
    // the others when Listening, as the engine takes no microphone audio before.
    bool ready = dialog.Start(deadline);
    if (ready && kws) ready = dialog.WaitForStarted(deadline);
    if (ready) ready = dialog.WaitForState(push2talk ? "Idle" : "Listening", deadline);
    if (ready && push2talk) {
      // The user presses "talk" as the input starts: the dialog listens from then on.
      console.Line("talk pressed");
      dialog.PressTalk();
      ready = dialog.WaitForState("Listening", deadline);
    }
    if (ready) {
      // The microphone: the file, then silence until every turn has been answered. After
      // the file, the dialog gets time to find the end of the last words (the service ends
      // a turn after 600 ms of silence). Without any speech heard a second after the file,
      // nothing was said: the detectors decide a start within their 400 ms window.
      const size_t frame = o.gate.FrameSamples();
      const std::vector<int16_t> silence(frame, 0);
      const auto period = std::chrono::milliseconds(o.gate.frame_ms);
      const int settle_frames = std::max(1, 1500 / o.gate.frame_ms);
      const int give_up_frames = std::max(1, 5000 / o.gate.frame_ms);
      // The spotter decides on the wake phrase only once the words after it have begun.
      const int unheard_frames = std::max(1, (kws ? 3000 : 1000) / o.gate.frame_ms);
      auto due = Clock::now();
      size_t pos = 0;
      int silent_frames = 0;
      bool talking = push2talk;
      const size_t release_at = push2talk ? TalkReleaseSample(o.gate, wav) : 0;
      const bool counted_turns = o.url.empty() && o.upstream_format != "pcm" && !push2talk;
      for (;;) {
        const bool from_file = pos + frame <= wav.samples.size();
        const int16_t* samples = from_file ? wav.samples.data() + pos : silence.data();
        if (from_file) {
          pos += frame;
        } else {
          ++silent_frames;
        }
        if (talking && (!from_file || pos > release_at)) {
          // The user lets go of "talk" just after the last word: the turn ends.
          console.Line("talk released");
          dialog.ReleaseTalk();
          talking = false;
        }
        // Between push-to-talk turns the dialog takes no microphone audio: none is pushed.
        if (!push2talk || talking) dialog.SendAudio(samples, frame);
        if (dialog.Broken()) break;
        // The local service finds speech only in PCM; otherwise it starts a turn on any
        // audio, and only an answer under way is waited for.
        const bool settled = counted_turns ? !dialog.AnswerPending() : !dialog.TurnInProgress();
        if (silent_frames >= settle_frames && settled &&
            (dialog.TurnsAnswered() > 0 || silent_frames >= give_up_frames)) {
          break;
        }
        const bool heard = kws ? dialog.KeywordSpotted() : dialog.HeardSpeech() || push2talk;
        if (silent_frames >= unheard_frames && !heard && !counted_turns) break;
        if (Clock::now() >= deadline) {
          timed_out = true;
          break;
        }
        due += period;
        std::this_thread::sleep_until(due);
      }
    } else if (!dialog.Broken()) {
      timed_out = true;
    }
    if (timed_out) console.Line("timed out after " + std::to_string(o.timeout_s) + " s");
    if (!timed_out && !dialog.Broken() && dialog.TurnsAnswered() == 0) {
      console.Line(kws && !dialog.KeywordSpotted()
                       ? "no turn: the keyword spotter heard no wake phrase in the input, so "
                         "the dialog slept on"
                       : "no turn: the dialog heard no speech in the input, so nothing was "
                         "answered");
    }
    dialog.Stop();
    if (timed_out || dialog.Broken()) status = 1;
    error_key = dialog.ErrorKey();
    error_message = dialog.ErrorMessage();
    answer = dialog.AnswerPcm();
    states = dialog.StatesSeen();
  }

  if (!error_key.empty()) {
    // One line: with the engine's detector, the file it lacks when that is the cause.
    const std::vector<std::string> missing = error_key == "VoiceChat.115"
                                                  ? MissingDetectorFiles(workspace)
                                                  : std::vector<std::string>();
    if (!missing.empty()) {
      std::fprintf(stderr, "veritalk_dialog: the engine's voice detector is missing %s (error %s)\n",
                   Join(missing, " and ").c_str(), error_key.c_str());
    } else {
      std::fprintf(stderr, "veritalk_dialog: error %s%s%s\n", error_key.c_str(),
                   error_message.empty() ? "" : ": ", error_message.c_str());
    }
    return 1;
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
