// vad_events: the voice activity service's notifications for WAV files.
//
//   vad_events [--end] WORKSPACE IN.wav...
//
// WORKSPACE holds ol_vad/ol_vad.cfg, ol_vad.bin and optionally ol_cei.json. Each file runs as
// one round with the engine's settings (asleep stage, one utterance); --end turns on end
// detection with an 800 ms tail. One line per file:
//   <file> starts=<real starts> start=<first frame or -1> end=<frame or -1> fake=<0|1>
// Exit status: 0 done, 1 usage, 2 the detector or a file was refused.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/utils/path_utils.h"
#include "examples/host/wav_reader.h"

namespace {

struct Listener : public convsdk::VadListener {
  int starts = 0;
  int start = -1;
  int end = -1;
  bool fake = false;
  void OnVoiceStart(int s, int, bool is_fake) override {
    if (!is_fake) ++starts;  // the last frame's fake start is not speech found
    if (start < 0) start = s;
    fake = fake || is_fake;
  }
  void OnVoiceEnd(int e, bool) override {
    if (end < 0) end = e;
  }
  void OnVoiceData(const unsigned char*, int) override {}
  void OnVoiceDetected(int) override {}
  void OnVoiceTimeout(int, int) override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool end = false;
  if (!args.empty() && args[0] == "--end") {
    end = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: vad_events [--end] WORKSPACE IN.wav...\n");
    return 1;
  }
  const std::string ws = args[0];
  const std::string cei = convsdk::Path::Combine(ws, "ol_cei.json");
  convsdk::VadImpl vad(cei.c_str(), "eval");
  if (vad.Init(ws.c_str()) != convsdk::kVadSuccess) {
    std::fprintf(stderr, "vad_events: the detector in %s was refused\n", ws.c_str());
    return 2;
  }
  if (end) {
    vad.SetParameter("vad_param_is_detect_end", "true", 8);
    vad.SetParameter("vad_param_tail_timeout_interval", "800", 8);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    example::WavAudio wav;
    std::string error;
    if (!example::ReadWavFile(args[i], &wav, &error) || wav.channels != 1) {
      std::fprintf(stderr, "vad_events: %s: %s\n", args[i].c_str(), error.c_str());
      return 2;
    }
    Listener heard;
    vad.SetListener(&heard);
    vad.Start("");
    for (size_t at = 0; at < wav.samples.size(); at += 320) {
      const size_t n = std::min<size_t>(320, wav.samples.size() - at);
      convsdk::VksVadResult* r = nullptr;
      vad.UpdateData(wav.samples.data() + at, n, &r);
      if (r != nullptr) vad.VadResultRelease(&r);
    }
    convsdk::VksVadResult* last = nullptr;
    vad.FinishDetection(&last);  // the end of the file judges the last frames
    if (last != nullptr) vad.VadResultRelease(&last);
    vad.Stop();
    std::printf("%s starts=%d start=%d end=%d fake=%d\n", args[i].c_str(), heard.starts,
                heard.start, heard.end, heard.fake ? 1 : 0);
  }
  vad.Release();
  return 0;
}
