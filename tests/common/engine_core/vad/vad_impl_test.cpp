/*
 * Drives the voice detector at three levels: its settings object, VadImpl itself (directly or
 * through Vad::Create), and the audio engine that holds one. A typical test builds a temporary
 * Workspace, calls Init on it, sets a listener and parameters, calls Start, feeds samples with
 * Push and compares what Heard recorded before Stop. Parameters go in ahead of Start, and log
 * collectors that check Start's output are created before it. Result codes are mostly written as
 * numbers: 110 is success, 112 a refused argument or unusable resources, 113 a call that does not
 * suit the service's present state.
 */
#include "common/engine_core/vad/vad_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "convsdk/engine/audio_engine.h"
#include "convsdk/utils/json_utils.h"
#include "support/audio_path_doubles.h"
#include "support/codec_test_audio.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "vad_test_util.h"

namespace {

using convsdk::VadImpl;
using testing_support::ConvLogCollector;
using testing_support::TempDir;
using vad_test::Cfg;
using vad_test::Fixture;
using vad_test::ToneAudio;

// Reports no failure: a source that cannot be opened leaves an empty destination file, and a
// destination in a missing directory is not written at all. Either shows up later, when a test
// checks the result of Init or Initialize.
void CopyTo(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
}

// A workspace with the option file and `model` as ol_vad.bin (either may be left out).
struct Workspace {
  explicit Workspace(const char* model, bool with_cfg = true, const std::string& json = "") {
    if (with_cfg) {
      // An ofstream does not create directories, so ol_vad has to exist before the copy. The
      // single quotes keep a path with spaces as one shell word.
      std::system(("mkdir -p '" + dir.File("ol_vad") + "'").c_str());
      CopyTo(Cfg(), dir.File("ol_vad/ol_vad.cfg"));
    }
    if (model != nullptr) CopyTo(Fixture(model), dir.File("ol_vad.bin"));
    if (!json.empty()) std::ofstream(dir.File("ol_cei.json")) << json;
  }
  // Gives the path whether or not the file was written. A workspace built without json text hands
  // over the name of an absent file, and Init is still expected to give 110 with it.
  std::string Json() const { return dir.File("ol_cei.json"); }
  TempDir dir;
};

// Turns each start, end and time-out into one colon-separated string, such as "start:77:130:real",
// so that a test can check kind, position and fake flag together. Voice data and detection
// callbacks are ignored and therefore never add to the count in calls.
struct Heard : public convsdk::VadListener {
  std::vector<std::string> calls;
  VadImpl* service = nullptr;  // called back from a notification when set
  int reentry_code = 0;
  void OnVoiceStart(int start, int total, bool fake) override {
    calls.push_back("start:" + std::to_string(start) + ":" + std::to_string(total) + ":" +
                    (fake ? "fake" : "real"));
    // Runs inside the notification; the code is kept here and checked by the test once Push has
    // returned.
    if (service != nullptr) reentry_code = service->Stop();
  }
  void OnVoiceEnd(int end, bool fake) override {
    calls.push_back("end:" + std::to_string(end) + ":" + (fake ? "fake" : "real"));
  }
  void OnVoiceData(const unsigned char*, int) override {}
  void OnVoiceDetected(int) override {}
  void OnVoiceTimeout(int start, int total) override {
    calls.push_back("timeout:" + std::to_string(start) + ":" + std::to_string(total));
  }
};

// Feeds 320-sample blocks, 20 ms at 16 kHz, with a shorter last one if the length does not divide:
// 4000 samples make 12 full blocks and one of 160. The copy provides the writable buffer that
// UpdateData takes. Callers read Heard::calls right afterwards without waiting, so they count on
// notifications arriving before UpdateData returns. A failed ASSERT leaves only this function, not
// the calling test.
void Push(convsdk::Vad* vad, const std::vector<short>& x) {
  std::vector<short> buf(x);
  for (size_t at = 0; at < buf.size(); at += 320) {
    convsdk::VksVadResult* r = nullptr;
    ASSERT_EQ(convsdk::kVadSuccess, vad->UpdateData(buf.data() + at, std::min<size_t>(320, buf.size() - at), &r));
    // A call may yield no result; one that was handed out is given back before the next block.
    if (r != nullptr) vad->VadResultRelease(&r);
  }
}

TEST(VadImplTest, InitReadabilityAndRefusals) {
  struct Case {
    const char* name;
    const char* model;
    bool cfg;
    int code;
  };
  // 111 is for both files being absent. With just one of them absent the code is 112, the same as
  // for a model that is present but does not fit.
  for (const Case& c : {Case{"nothing", nullptr, false, 111}, Case{"no model", nullptr, true, 112},
                        Case{"no option file", "energy.bin", false, 112},
                        Case{"wrong dimension", "dim10.bin", true, 112},
                        Case{"complete", "energy.bin", true, 110}}) {
    Workspace ws(c.model, c.cfg);
    ConvLogCollector logs;
    VadImpl vad(ws.Json().c_str(), "default");
    EXPECT_EQ(c.code, vad.Init(ws.dir.path().c_str())) << c.name;
    if (c.code == 111) {
      EXPECT_TRUE(logs.Contains("cfg_file_path:" + ws.dir.File("ol_vad/ol_vad.cfg") +
                                " or vad_bin_path:" + ws.dir.File("ol_vad.bin") +
                                " does not exist, please check it"));
    }
    // The state becomes 1 only through a successful Init; each kind of refusal leaves it at 0.
    EXPECT_EQ(c.code == 110 ? 1 : 0, vad.ServiceState()) << c.name;
  }
}

// Create includes the initialisation, so its caller gets either a usable service or null, with the
// reason in the log. Destroy takes the address of the pointer.
TEST(VadImplTest, DefaultDetectorBehindCreate) {
  Workspace ws("energy.bin");
  convsdk::Vad* vad = convsdk::Vad::Create(ws.Json().c_str(), ws.dir.path().c_str(), false, "default");
  ASSERT_NE(nullptr, vad);
  EXPECT_EQ(convsdk::kVadSuccess, convsdk::Vad::Destroy(&vad));
  TempDir empty;
  ConvLogCollector logs;
  EXPECT_EQ(nullptr, convsdk::Vad::Create("", empty.path().c_str(), false, "default"));
  EXPECT_TRUE(logs.Contains("fail to initialize"));
}

// All rows act on the same cfg, in order, and the checks below the loop read what has built up.
// "yes" is refused for the flag before "T" is accepted, and "0x10" is read as hexadecimal, giving
// 16.
TEST(VadImplCfgTest, SetTable) {
  vkssdk::VadImplCfg cfg;
  struct Case {
    const char* name;
    const char* value;
    int result;
  };
  for (const Case& c : {Case{"vad_param_start", "5", 0}, Case{"vad_param_end", "3", -1},
                        Case{"vad_param_count", "3", -1}, Case{"vad_param_nothing", "1", -1},
                        Case{"vad_param_is_detect_end", "yes", -1},
                        Case{"vad_param_is_detect_end", "T", 0},
                        Case{"vad_param_awake_block_size", "0x10", 0},
                        Case{"vad_param_awake_tail_lookahead_time", "soon", -1},
                        Case{"vad_param_asleep_speech_noise_thres", "0.5", 0},
                        Case{"vad_param_work_stage", "awake", 0}}) {
    EXPECT_EQ(c.result, cfg.Set(c.name, c.value, 1024)) << c.name << "=" << c.value;
  }
  EXPECT_EQ(-1, cfg.Set(nullptr, "1", 4));
  EXPECT_EQ(-1, cfg.Set("vad_param_start", nullptr, 4));
  EXPECT_EQ(5, cfg.start);
  EXPECT_TRUE(cfg.is_detect_end);
  EXPECT_EQ(16, cfg.awake_block_size);
  EXPECT_EQ(500, cfg.awake_tail_lookahead_time);  // refused value: the old one stays
  EXPECT_FLOAT_EQ(0.5f, cfg.asleep_speech_noise_thres);
  EXPECT_EQ("awake", cfg.work_stage);
  // These two fields exist but cannot be set by name: the attempts to write 3 above left them as
  // they were.
  EXPECT_EQ(1, cfg.end);
  EXPECT_EQ(2, cfg.count);
}

// A flag may be written as a JSON boolean, a number or a string. One bad entry is logged and
// skipped while the others still apply: in the vad_param_end row the refused key does not keep
// is_detect_end from becoming true. Broken JSON, or JSON with no "vad" object, leaves the
// defaults.
TEST(VadImplCfgTest, LoadConfigForms) {
  TempDir dir;
  struct Case {
    std::string json;
    bool detect_start;  // default true; the cases set it false or leave it
    bool detect_end;    // default false
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"vad":{"vad_param_is_detect_end":true}})", true, true, ""},
      {R"({"vad":{"vad_param_is_detect_end":"true"}})", true, true, ""},
      {R"({"vad":{"vad_param_is_detect_end":1}})", true, true, ""},
      {R"({"vad":{"vad_param_is_detect_end":"1","vad_param_is_detect_start":0}})", false, true, ""},
      {R"({"vad":{"vad_param_is_detect_end":"yes"}})", true, false, "refused value"},
      {R"({"vad":{"vad_param_is_detect_end":[1],"vad_param_is_detect_start":false}})", false,
       false, "not a single value"},
      {R"({"vad":{"vad_param_end":4,"vad_param_is_detect_end":true}})", true, true,
       "unsupported set param: vad_param_end"},
      {R"({"vad":)", true, false, "wrong json format in"},
      {R"({"kws":{}})", true, false, "no vad config in"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("c.json");
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // LoadConfig opens it. Opening also truncates, so nothing of the previous case remains.
    std::ofstream(path) << c.json;
    ConvLogCollector logs;
    vkssdk::VadImplCfg cfg;
    cfg.LoadConfig(path.c_str());
    EXPECT_EQ(c.detect_start, cfg.is_detect_start) << c.json;
    EXPECT_EQ(c.detect_end, cfg.is_detect_end) << c.json;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.Contains(c.line)) << c.json << logs.All();
    }
  }
}

// Walks one service through its whole life, so the order of the lines matters: before Init,
// initialised, running, stopped, released. Calls that come too early or too late give 113; bad
// arguments to a running service give 112.
TEST(VadImplTest, ServiceCodes) {
  Workspace ws("energy.bin");
  VadImpl vad(ws.Json().c_str(), "default");
  short one[160] = {};
  EXPECT_EQ(113, vad.Start("t"));  // not initialised
  ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
  EXPECT_EQ(113, vad.UpdateData(one, 160));
  EXPECT_EQ(113, vad.FinishDetection());
  EXPECT_EQ(113, vad.Stop());
  EXPECT_TRUE(vad.NeedRestart());
  EXPECT_EQ(110, vad.Start("t"));
  // Starting a running service is neither success nor error: it returns 0 and the round goes on.
  EXPECT_EQ(0, vad.Start("t"));
  EXPECT_FALSE(vad.NeedRestart());
  EXPECT_EQ(112, vad.UpdateData(one, 0));
  EXPECT_EQ(112, vad.UpdateData(nullptr, 160));
  convsdk::VksVadResult* r = nullptr;
  EXPECT_EQ(112, vad.UpdateData(one, 0, &r));
  EXPECT_EQ(110, vad.UpdateData(one, 160));
  // The flush does not end the round: the Stop below still succeeds, and only the second Stop gets
  // 113.
  EXPECT_EQ(110, vad.FinishDetection(&r));
  EXPECT_EQ(110, vad.VadResultRelease(&r));
  // Releasing a result also clears the caller's pointer.
  EXPECT_EQ(nullptr, r);
  EXPECT_EQ(110, vad.Stop());
  EXPECT_EQ(113, vad.Stop());
  EXPECT_EQ(112, vad.SetSampleRate(-1));
  EXPECT_EQ(112, vad.SetWindowSize(-1));
  // The window has an upper limit as well as a lower one, and 20000 is beyond it; the refusal does
  // not hinder the valid 400 that follows.
  EXPECT_EQ(112, vad.SetWindowSize(20000));
  EXPECT_EQ(110, vad.SetWindowSize(400));
  EXPECT_EQ(400, vad.WindowSizeMs());
  EXPECT_EQ(112, vad.SetParameter("vad_param_end", "1", 4));
  EXPECT_EQ(110, vad.SetParameter("vad_param_start", "1", 4));
  EXPECT_EQ(110, vad.Release());
  // Release takes the service back to its uninitialised state: Start is refused again and the
  // window reads 300 instead of the 400 set above. A second Release is harmless and gives 110.
  EXPECT_EQ(113, vad.UpdateData(one, 160));
  EXPECT_EQ(113, vad.Start("t"));
  EXPECT_EQ(300, vad.WindowSizeMs());
  EXPECT_EQ(110, vad.Release());
}

// The first part sends silence alone and looks at the front time-out, which the switch reports
// either as a fake start or as a time-out, never both. The second part sends a tone with end
// detection on and expects a real start followed by an end.
TEST(VadImplTest, ListenerHearsStartsEndsAndTimeouts) {
  struct Case {
    bool timeout_switch;
    std::string expected;
  };
  for (const Case& c : {Case{false, "start:0:"}, Case{true, "timeout:0:"}}) {
    Workspace ws("energy.bin");
    VadImpl vad(ws.Json().c_str(), "default");
    ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
    vad.EnableVadTimeoutCallback(c.timeout_switch);
    Heard heard;
    vad.SetListener(&heard);
    ASSERT_EQ(110, vad.SetParameter("vad_param_front_timeout_interval", "3000", 16));
    ASSERT_EQ(110, vad.Start("t"));
    // Four seconds of silence run past the 3000 ms limit set above.
    Push(&vad, std::vector<short>(16000 * 4, 0));
    // End detection is off by default: the fake start at the time-out (frame 300) alone.
    ASSERT_EQ(1u, heard.calls.size());
    EXPECT_EQ(c.expected, heard.calls[0].substr(0, c.expected.size())) << heard.calls[0];
    // The total counts the audio received by then: 3 s and the context's few frames.
    const int total = std::atoi(heard.calls[0].substr(c.expected.size()).c_str());
    EXPECT_GE(total, 300);
    EXPECT_LE(total, 320);
    if (!c.timeout_switch) {
      EXPECT_EQ("start:0:" + std::to_string(total) + ":fake", heard.calls[0]);
    }
    // A fake start (or time-out) leaves the voice state at speech: a restart is asked for.
    EXPECT_EQ(4, vad.VoiceState());
    EXPECT_TRUE(vad.NeedRestart());
    EXPECT_EQ(110, vad.Stop());
  }
  Workspace ws("energy.bin");
  VadImpl vad(ws.Json().c_str(), "default");
  ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
  Heard heard;
  vad.SetListener(&heard);
  ASSERT_EQ(110, vad.SetParameter("vad_param_is_detect_end", "true", 8));
  ASSERT_EQ(110, vad.SetParameter("vad_param_tail_timeout_interval", "800", 8));
  ASSERT_EQ(110, vad.SetParameter("vad_param_work_stage", "awake", 8));
  // Start writes the lines checked below, so the collector has to exist first.
  ConvLogCollector logs;
  ASSERT_EQ(110, vad.Start("t"));
  // Awake: only the engine's four settable names take; the look-back stays the option
  // file's 120 ms (119 - 42 = 77).
  EXPECT_TRUE(logs.Contains("default set VAD param: lookback-time-start-point = 200 [failed]"));
  EXPECT_TRUE(logs.Contains("default set VAD param: speech-noise-thres = 0.00 [done]"));
  EXPECT_TRUE(logs.Contains("set VAD max speech time to 60000ms in awake"));
  // The tone ends at sample 32000 and two seconds of silence follow, more than the 800 ms tail
  // time-out, so the end arrives within the pushed audio.
  Push(&vad, ToneAudio(16000 * 4, {{16240, 32000}}));
  ASSERT_EQ(2u, heard.calls.size());
  // The tone begins in frame 101 (16240 / 160), yet the reported start is frame 77: the look-back
  // puts it ahead of the sound. The total after the second colon is left open.
  EXPECT_EQ("start:77:", heard.calls[0].substr(0, 9));
  EXPECT_EQ("end:", heard.calls[1].substr(0, 4));
  EXPECT_EQ(110, vad.Stop());
}

// With end detection at its default, off, the tone gives a single start, and that alone moves the
// voice state to 4 and makes NeedRestart true although Stop has not been called.
TEST(VadImplTest, AStartNotificationMakesNeedRestartTrue) {
  Workspace ws("energy.bin");
  VadImpl vad(ws.Json().c_str(), "default");
  ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
  Heard heard;
  vad.SetListener(&heard);
  ASSERT_EQ(110, vad.Start("t"));
  Push(&vad, ToneAudio(16000 * 2, {{16240, 32000}}));
  ASSERT_EQ(1u, heard.calls.size());
  EXPECT_EQ(4, vad.VoiceState());
  EXPECT_TRUE(vad.NeedRestart());
  // Dropped while stopping: a flush produces nothing for the listener.
  vad.SetStoppingFlag(true);
  // The flush itself succeeds; the stopping flag only keeps its outcome from the listener, so the
  // count stays at 1.
  EXPECT_EQ(110, vad.FinishDetection());
  vad.SetStoppingFlag(false);
  EXPECT_EQ(1u, heard.calls.size());
}

// Heard calls Stop from within OnVoiceStart, on the thread that is still inside UpdateData. The
// service has to notice this and refuse with 113 and one error line, since waiting for the running
// call to finish would never end. The refused Stop changes nothing: the one after Push still gives
// 110.
TEST(VadImplTest, AListenerCallingBackGets113NotAHang) {
  Workspace ws("energy.bin");
  VadImpl vad(ws.Json().c_str(), "default");
  ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
  Heard heard;
  heard.service = &vad;
  vad.SetListener(&heard);
  ASSERT_EQ(110, vad.Start("t"));
  ConvLogCollector logs;
  Push(&vad, ToneAudio(16000 * 2, {{16240, 32000}}));
  ASSERT_EQ(1u, heard.calls.size());
  EXPECT_EQ(113, heard.reentry_code);
  EXPECT_EQ(1, logs.Count('E', "called from the service's own notification"));
  EXPECT_EQ(110, vad.Stop());
}

TEST(VadImplTest, InputDumpReadsBackWithPythonWave) {
  Workspace ws("energy.bin");
  TempDir dumps;
  // The service name becomes the prefix of the dump files, hence svc_vad_input.wav and
  // svc_vad_fe_output.wav below.
  VadImpl vad(ws.Json().c_str(), "svc");
  ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
  ASSERT_EQ(110, vad.SetParameter("vad_param_is_input_debug_enable", "true", 8));
  ASSERT_EQ(110, vad.SetParameter("vad_param_is_output_debug_enable", "1", 8));
  ASSERT_EQ(110, vad.SetParameter("vad_param_debug_path", dumps.path().c_str(), 256));
  ASSERT_EQ(110, vad.Start(""));
  std::vector<short> x = ToneAudio(16000, {{4000, 12000}});
  // Adds a small ramp so that the silent parts are not all zeros. As 320 is no multiple of 97, a
  // lost, repeated or swapped block changes the bytes there too. The largest value is 10096, well
  // inside the range of short.
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<short>(x[i] + static_cast<short>(i % 97));
  Push(&vad, x);
  ASSERT_EQ(110, vad.Stop());
  const std::string raw = dumps.File("read.raw");
  // Python's own wave module reads the dump, so the header is checked independently of the code
  // that wrote it. A failed assert makes the interpreter exit with a non-zero status, which
  // std::system passes on.
  const std::string cmd = std::string(VERITALK_PYTHON) +
                          " -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                          "assert (w.getnchannels(),w.getsampwidth(),w.getframerate())==(1,2,16000);"
                          "open(sys.argv[2],'wb').write(w.readframes(w.getnframes()))\" '" +
                          dumps.File("svc_vad_input.wav") + "' '" + raw + "'";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  std::ifstream in(raw, std::ios::binary);
  // The extra parentheses keep the compiler from reading this line as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two bytes a sample: 16000 samples must come back as 32000 bytes, with nothing lost at the end
  // when the round is stopped.
  ASSERT_EQ(x.size() * 2, bytes.size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), x.data(), bytes.size()));
  // The front-end output dump exists and stays without samples.
  const std::string empty = std::string(VERITALK_PYTHON) +
                            " -c \"import wave,sys; assert wave.open(sys.argv[1]).getnframes()==0\" '" +
                            dumps.File("svc_vad_fe_output.wav") + "'";
  EXPECT_EQ(0, std::system(empty.c_str()));
  // The timing figures of the round.
  convjson::Value info;
  ASSERT_TRUE(convsdk::json::Parse(vad.BpInfo(), &info));
  EXPECT_TRUE(info["round_rtf"].isNumeric());
  EXPECT_GT(info["round_rtf"].asDouble(), 0.0);
  EXPECT_TRUE(info["avg_rtf"].isNumeric());
  EXPECT_TRUE(info["start_time"].isString());
  EXPECT_TRUE(info["end_time"].isString());
}

// Each thread makes, runs and destroys its own services; what they have in common is the
// workspace, so both load the same model path at the same time.
TEST(VadImplTest, ServicesMadeAndFreedOnTwoThreads) {
  Workspace ws("energy.bin");
  auto work = [&ws] {
    for (int i = 0; i < 5; ++i) {
      convsdk::Vad* vad =
          convsdk::Vad::Create(ws.Json().c_str(), ws.dir.path().c_str(), false, "default");
      // Inside the lambda a failed ASSERT returns from the lambda, ending that thread's work but
      // not the test.
      ASSERT_NE(nullptr, vad);
      Heard heard;
      vad->SetListener(&heard);
      ASSERT_EQ(110, vad->Start("t"));
      Push(vad, ToneAudio(16000, {{4000, 16000}}));
      EXPECT_EQ(1u, heard.calls.size());
      EXPECT_EQ(110, vad->Stop());
      EXPECT_EQ(110, convsdk::Vad::Destroy(&vad));
    }
  };
  std::thread a(work), b(work);
  // Both joins come before ws goes out of scope, because the threads hold it by reference.
  a.join();
  b.join();
}

// An absent model normally makes Init fail with 112. Here the second service succeeds after the
// file is removed, so the model must come from what the first load of that path left in memory.
// The first service stays alive throughout, so nothing is shown about a model whose last user has
// gone.
TEST(VadImplTest, APathLoadsOnceASecondServiceWorksWithTheFileGone) {
  Workspace ws("energy.bin");
  VadImpl first(ws.Json().c_str(), "a");
  ASSERT_EQ(110, first.Init(ws.dir.path().c_str()));
  std::remove(ws.dir.File("ol_vad.bin").c_str());
  VadImpl second(ws.Json().c_str(), "b");
  ASSERT_EQ(110, second.Init(ws.dir.path().c_str()));
  Heard heard;
  second.SetListener(&heard);
  ASSERT_EQ(110, second.Start("t"));
  Push(&second, ToneAudio(16000, {{4000, 16000}}));
  EXPECT_EQ(1u, heard.calls.size());
}

// The engine with its own detector: INIT on a workspace with the detector's files succeeds;
// an empty workspace gives 115 with the line that names both paths.
TEST(VadImplEngineTest, EngineInitOnTheWorkspace) {
  testing_support::AudioPathScope scope;
  for (bool complete : {true, false}) {
    Workspace ws(complete ? "energy.bin" : nullptr, complete);
    ConvLogCollector logs;
    // The raw strings split the JSON inside the quotes of the path: the first ends with the
    // opening quote and the second begins with the closing one.
    testing_support::AudioPathEngine e(
        R"("workspace":")" + ws.dir.path() +
        R"(","acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
    ASSERT_EQ(0, e.FillResult());
    if (complete) {
      EXPECT_EQ(0, e.Initialize()) << logs.All();
      EXPECT_TRUE(e.audio()->HasVad());
    } else {
      EXPECT_EQ(convsdk::kAudioEngineVadCreateFailed, e.Initialize());
      EXPECT_TRUE(logs.Contains("cfg_file_path:" + ws.dir.File("ol_vad/ol_vad.cfg") +
                                " or vad_bin_path:" + ws.dir.File("ol_vad.bin")));
    }
  }
}

// The same with the model trained at build time and the engine's default detector options:
// only the files the build wrote, copied into a fresh workspace.
TEST(VadImplEngineTest, EngineInitOnTheTrainedWorkspace) {
  testing_support::AudioPathScope scope;
  const std::string trained = VAD_TRAINED_RESOURCES;
  TempDir ws;
  std::system(("mkdir -p '" + ws.File("ol_vad") + "'").c_str());
  CopyTo(trained + "/ol_vad/ol_vad.cfg", ws.File("ol_vad/ol_vad.cfg"));
  CopyTo(trained + "/ol_vad.bin", ws.File("ol_vad.bin"));
  // The file is optional. Without this check CopyTo would create an empty ol_cei.json, which is
  // not valid JSON, instead of leaving it out.
  if (std::ifstream(trained + "/ol_cei.json").good()) {
    CopyTo(trained + "/ol_cei.json", ws.File("ol_cei.json"));
  }
  ConvLogCollector logs;
  testing_support::AudioPathEngine e(
      R"("workspace":")" + ws.path() +
      R"(","acoustic_echo_cancelling_attributes":{"enable_aec_module":false})");
  ASSERT_EQ(0, e.FillResult());
  EXPECT_EQ(0, e.Initialize()) << logs.All();
  EXPECT_TRUE(e.audio()->HasVad());
}

// Sung vowels held at one loudness: a 140 Hz voice with vibrato whose vowel (three formant
// resonators) glides to the next every 300 ms, its level evened out over 20 ms and faded in by
// 20 dB a second. The network hears a voice in it; only the start's level check tells it from
// speech, which rises and falls with its syllables.
std::vector<short> HeldVowels(size_t n) {
  const double kPi = 3.14159265358979323846;
  const double vowels[6][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                               {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410}};
  std::vector<double> y(n, 0.0);
  double phase = 0, z[3][2] = {};
  for (size_t i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The phase is counted in cycles and adds up the momentary pitch, so the 2 % vibrato bends the
    // tone without jumps. Keeping the fraction and mapping it to -1..1 gives a sawtooth with a
    // period of about 114 samples.
    phase += 140.0 * (1 + 0.02 * std::sin(2 * kPi * 5.5 * t)) / 16000.0;
    phase -= std::floor(phase);
    const double src = 2 * phase - 1;
    // Picks the vowel and how far the glide into it has come, the glide taking the first 50 ms. At
    // t = 0.625 s, v is 2 and glide 0.5, halfway from row 1 to row 2.
    const size_t v = static_cast<size_t>(t / 0.3);
    const double glide = std::min(1.0, (t - v * 0.3) / 0.05);
    for (int k = 0; k < 3; ++k) {
      // (v + 5) % 6 is the previous row without going below zero: for v = 0 it gives row 5.
      const double f = vowels[(v + 5) % 6][k] + glide * (vowels[v % 6][k] - vowels[(v + 5) % 6][k]);
      // Bandwidths of 80, 120 and 160 Hz put r just below 1 (about 0.984 for the first), which
      // makes each resonator ring but die away.
      const double r = std::exp(-kPi * (80.0 + 40 * k) / 16000.0);
      const double out =
          (1 - r) * src + 2 * r * std::cos(2 * kPi * f / 16000.0) * z[k][0] - r * r * z[k][1];
      // The older output has to be moved along before the newest overwrites it.
      z[k][1] = z[k][0];
      z[k][0] = out;
      y[i] += out;
    }
  }
  // Running sum of squares: e[b] - e[a] is the energy of samples [a, b), so each window below
  // costs two look-ups rather than 320 additions.
  std::vector<double> e(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) e[i + 1] = e[i] + y[i] * y[i];
  std::vector<short> x(n);
  for (size_t i = 0; i < n; ++i) {
    // The window reaches 160 samples to either side and is cut at both ends of the signal;
    // dividing by b - a keeps the level right there. At i = 0 it covers samples 0 to 159. It
    // always contains sample i, so the divisor is never zero.
    const size_t a = i < 160 ? 0 : i - 160, b = std::min(n, i + 160);
    const double rms = std::sqrt((e[b] - e[a]) / double(b - a)) + 1e-9;
    // Starts at -60 dB, passes -40 dB after one second and stays at 0 dB from the third second on,
    // where the local RMS is 1640.
    const double fade_db = std::min(0.0, 20.0 * (i / 16000.0) - 60.0);
    x[i] = static_cast<short>(std::lround(1640.0 * y[i] / rms * std::pow(10.0, fade_db / 20)));
  }
  return x;
}

// The detector's default resources as the build writes them: held sung vowels at a steady level
// start nothing, spoken speech starts; without the option file's level check the vowels start.
TEST(VadImplEngineTest, TheDefaultResourcesHoldSteadySungVowelsAndStartOnSpeech) {
  if (!testing_support::ToolPresent("/usr/bin/espeak-ng") ||
      !testing_support::ToolPresent("/usr/bin/sox")) {
    GTEST_SKIP() << "espeak-ng and sox make the speech (scripts/setup installs them)";
  }
  TempDir tmp;
  std::string output;
  ASSERT_EQ(0, testing_support::RunCommand(
                   "espeak-ng -v en-us -s 150 --stdout 'What time is it in London right now?' | "
                   "sox -t wav - -r 16000 -c 1 -b 16 -e signed -t raw '" +
                       tmp.File("q.raw") + "'",
                   &output))
      << output;
  std::ifstream raw(tmp.File("q.raw"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  // A shell pipeline returns the status of its last command, so a failure of espeak-ng could pass
  // the check above. Asking for more than 32000 bytes, one second of 16-bit mono, catches missing
  // speech.
  ASSERT_GT(bytes.size(), 32000u);
  std::vector<short> speech(16000 * 2, 0);  // two seconds of silence first
  speech.resize(speech.size() + bytes.size() / 2);
  // Halving and doubling drops an odd last byte: 40001 bytes give 20000 samples and 40000 copied
  // bytes, exactly the room added above.
  std::memcpy(speech.data() + 16000 * 2, bytes.data(), bytes.size() / 2 * 2);
  speech.resize(speech.size() + 16000, 0);

  const std::string trained = VAD_TRAINED_RESOURCES;
  std::ifstream in(trained + "/ol_vad/ol_vad.cfg");
  const std::string cfg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // If the option were absent, removing it would change nothing and the third case would run with
  // the same settings as the first.
  ASSERT_NE(std::string::npos, cfg.find("--NNVAD::start-level-modulation="));
  std::string without_check;
  std::istringstream lines(cfg);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("start-level-modulation") == std::string::npos) without_check += line + "\n";
  }
  struct Case {
    const char* name;
    bool check;
    std::vector<short> audio;
    bool starts;
  };
  const std::vector<short> vowels = HeldVowels(16000 * 20);
  // The first and third cases share the audio and differ only in the level check, so their
  // opposite outcomes can be put down to that option. The speech case shows that the check does
  // not block everything.
  for (const Case& c :
       {Case{"held vowels", true, vowels, false}, Case{"speech", true, speech, true},
        Case{"held vowels, no level check", false, vowels, true}}) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    std::system(("mkdir -p '" + ws.File("ol_vad") + "'").c_str());
    std::ofstream(ws.File("ol_vad/ol_vad.cfg")) << (c.check ? cfg : without_check);
    CopyTo(trained + "/ol_vad.bin", ws.File("ol_vad.bin"));
    CopyTo(trained + "/ol_cei.json", ws.File("ol_cei.json"));
    VadImpl vad(ws.File("ol_cei.json").c_str(), "default");
    ASSERT_EQ(110, vad.Init(ws.path().c_str()));
    Heard heard;
    vad.SetListener(&heard);
    // 60 s is longer than any of the recordings, so the front time-out cannot add a fake start.
    ASSERT_EQ(110, vad.SetParameter("vad_param_front_timeout_interval", "60000", 16));
    ASSERT_EQ(110, vad.Start("t"));
    Push(&vad, c.audio);
    // Only a first notification marked real counts as a start.
    const bool started = !heard.calls.empty() && heard.calls[0].find(":real") != std::string::npos;
    EXPECT_EQ(c.starts, started) << (heard.calls.empty() ? "nothing" : heard.calls[0]);
    EXPECT_EQ(110, vad.Stop());
  }
}

}  // namespace

namespace {

// Any text is accepted as a stage, even an empty one, but the comparison is exact: "Asleep" runs
// with the awake limit of 60000 ms. Each round checks that one limit is logged and the other is
// not, with a new collector so that lines from earlier stages cannot count.
TEST(VadImplTest, OnlyTheExactTextAsleepSelectsTheAsleepValues) {
  Workspace ws("energy.bin");
  for (const char* stage : {"asleep", "Asleep", ""}) {
    VadImpl vad(ws.Json().c_str(), "default");
    ASSERT_EQ(110, vad.Init(ws.dir.path().c_str()));
    ASSERT_EQ(110, vad.SetParameter("vad_param_work_stage", stage, 16));
    ConvLogCollector logs;
    ASSERT_EQ(110, vad.Start("t"));
    const bool asleep = std::string(stage) == "asleep";
    EXPECT_EQ(asleep, logs.Contains("set VAD max speech time to 300000ms in asleep")) << stage;
    EXPECT_EQ(!asleep, logs.Contains("set VAD max speech time to 60000ms in awake")) << stage;
    EXPECT_TRUE(logs.Contains("default set VAD detect mode: mono"));
  }
}

}  // namespace
