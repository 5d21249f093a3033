/*
 * Checks which debug audio files a recorder opens, names and closes during a conversation. The
 * tests fill a configuration, drive the recorder with `Governance` and `SaveByEvent`, then compare
 * its dump members, the folder listing and the log lines with what is expected. Files fall into
 * three groups: session files that grow across turns, upstream files of one turn, and files of one
 * response. `Governance` cleans the folder and then opens the first two groups; `SaveByEvent`
 * opens the response files and closes groups that have ended. The recording flavour decides which
 * files exist and which ids name them.
 */
#include "convsdk/interaction/debug_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "convsdk/engine/conv_config.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "support/conv_log_collector.h"
#include "support/interaction_test_config.h"
#include "support/temp_dir.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;
using testing_support::FillInteractionConfig;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Only the address matters: log tests print it with %p to build the line prefix they look for.
int kOwnerTag = 0;
void* const kOwner = &kOwnerTag;

// Returns a set, so comparisons do not depend on the order in which `readdir` yields names. A
// folder that cannot be opened gives an empty set, the same as an empty folder.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

// googletest builds a new fixture object for every test, so each starts with its own folder and
// configuration. Tests that loop over cases reuse `config_` and fill it again for each case.
class DebugRecorderTest : public ::testing::Test {
 protected:
  // A configuration that records into tmp_ with the given extra members.
  void Configure(const std::string& members = "") {
    // Builds a list of JSON members, not a whole object. Extra members follow after a comma that
    // is added here, so callers pass them without one. The path is inserted without escaping.
    std::string all = R"("save_wav":true,"debug_path":")" + tmp_.path() + "\"";
    if (!members.empty()) all += "," + members;
    // A failed ASSERT leaves only this helper; the calling test would run on.
    ASSERT_EQ(FillInteractionConfig(&config_, all), 0);
    ASSERT_FALSE(config_.GetLocalTaskId().empty());
  }
  // Read anew at each call. The id changes when a new turn begins, so a test that spans turns has
  // to keep the old value itself.
  std::string Task() const { return config_.GetLocalTaskId(); }
  std::string File(const std::string& name) const { return tmp_.File(name); }

  TempDir tmp_;
  ConvConfig config_{kOwner};
};

// The six files that carry the same id; `s` is the id as it appears in the file name, after any
// characters have been replaced.
std::vector<std::string> SessionFiles(const std::string& s) {
  return {"ori_mic_si_" + s + ".pcm",
          "ori_ref_si_" + s + ".pcm",
          "ori_ref_after_transfer_si_" + s + ".pcm",
          "ori_mic_after_transfer_si_" + s + ".pcm",
          "ori_ref_before_engine_si_" + s + ".pcm",
          "ori_mic_before_engine_si_" + s + ".pcm"};
}

TEST_F(DebugRecorderTest, SaveWavOffOpensNothing) {
  // `Configure` turns recording on, so this test fills the configuration itself.
  ASSERT_EQ(
      FillInteractionConfig(&config_, R"("save_wav":false,"debug_path":")" + tmp_.path() + "\""),
      0);
  config_.SetSessionId("s1");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  ASSERT_TRUE(WriteFile(File("old.pcm"), "x"));
  // With recording off, governance still returns 0, and the folder listing stays as it was, even
  // after an event that would otherwise open the response files.
  EXPECT_EQ(rec.Governance(config_), 0);
  rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
  EXPECT_EQ(ListDir(tmp_.path()), std::set<std::string>{"old.pcm"});
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
  EXPECT_FALSE(rec.recv_dump.IsOpen());
}

// Upstream format -> the per-turn files opened at a change to Listening.
TEST_F(DebugRecorderTest, TurnFilesFollowTheUpstreamFormat) {
  // The format word itself becomes the extension of encoded_toQsp. Only pcm also opens toQsp, so
  // pcm gives nine files (six session files, toVad, toQsp and encoded_toQsp) and the other words
  // give eight.
  struct Case {
    const char* format;
    bool to_qsp;
    const char* encoded_ext;
  } cases[] = {
      {"opus", false, "opus"},         {"pcm", true, "pcm"},    {"opu", false, "opu"},
      {"raw-opus", false, "raw-opus"}, {"opu2", false, "opu2"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, because the listing must match exactly and files of the previous
    // format would still be there.
    TempDir dir;
    ASSERT_EQ(
        FillInteractionConfig(&config_, R"("save_wav":true,"debug_path":")" + dir.path() + "\""),
        0);
    config_.GetQspConfig().SetFormat(c.format);
    config_.SetSessionId("sess");
    auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                      "Tap2TalkProcessPolicy", kOwner);
    DebugRecorder& rec = *rec_holder;
    rec.Governance(config_);
    const std::string t = Task();
    std::set<std::string> expected;
    for (const auto& f : SessionFiles("sess")) expected.insert(f);
    expected.insert("toVad_ti_" + t + ".pcm");
    if (c.to_qsp) expected.insert("toQsp_ti_" + t + ".pcm");
    expected.insert("encoded_toQsp_ti_" + t + "." + c.encoded_ext);
    EXPECT_EQ(ListDir(dir.path()), expected) << c.format;
    EXPECT_TRUE(rec.encoded_to_qsp_dump.IsOpen()) << c.format;
    EXPECT_EQ(rec.to_qsp_dump.IsOpen(), c.to_qsp) << c.format;
    EXPECT_FALSE(rec.recv_dump.IsOpen());
  }
}

// Downstream format -> the files of one response, opened at kDataOutputStarted.
TEST_F(DebugRecorderTest, ResponseFilesFollowTheDownstreamFormat) {
  // An empty word falls back to pcm. The extra decoded_ti file appears for opus and opu, but not
  // for pcm or opu2.
  struct Case {
    const char* out_format;
    const char* recv_ext;
    bool decoded;
  } cases[] = {{"pcm", "pcm", false},
               {"opus", "opus", true},
               {"", "pcm", false},
               {"opu", "opu", true},
               {"opu2", "opu2", false}};
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_EQ(
        FillInteractionConfig(&config_, R"("save_wav":true,"debug_path":")" + dir.path() + "\""),
        0);
    config_.GetQspConfig().SetOutFormat(c.out_format);
    auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                      "Tap2TalkProcessPolicy", kOwner);
    DebugRecorder& rec = *rec_holder;
    // No `Governance` call comes first, so the folder holds the response files alone: one for pcm,
    // two for opus.
    rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
    const std::string t = Task();
    std::set<std::string> expected{"recv_" + t + "." + c.recv_ext};
    if (c.decoded) expected.insert("decoded_ti_" + t + ".pcm");
    EXPECT_EQ(ListDir(dir.path()), expected) << c.out_format;
    // Has to come before the completing event, which closes both files; the content is read back
    // after that.
    EXPECT_TRUE(rec.recv_dump.Write("ab", 2));
    rec.SaveByEvent(ConvEvent::kDataOutputCompleted, kStateDataOutputCompleted, config_);
    EXPECT_FALSE(rec.recv_dump.IsOpen());
    EXPECT_FALSE(rec.decoded_dump.IsOpen());
    EXPECT_EQ(ReadFile(dir.File("recv_" + t + "." + c.recv_ext)), "ab");
  }
}

TEST_F(DebugRecorderTest, EmptySessionIdLeavesTheSessionFilesClosed) {
  Configure();
  // The session files need this id for their names. The turn files are named with the task id and
  // open all the same.
  config_.SetSessionId("");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
  EXPECT_FALSE(rec.ori_ref_before_engine_dump.IsOpen());
  EXPECT_TRUE(rec.to_vad_dump.IsOpen());
  EXPECT_EQ(ListDir(tmp_.path()),
            (std::set<std::string>{"toVad_ti_" + Task() + ".pcm", "toQsp_ti_" + Task() + ".pcm",
                                   "encoded_toQsp_ti_" + Task() + ".pcm"}));
}

TEST_F(DebugRecorderTest, FlavourTwoNamesSessionFilesWithTheDialogId) {
  Configure(R"("ws_version":2)");
  // Both ids are set and differ, so names built from the wrong one are caught by the second loop.
  config_.SetSessionId("session-x");
  config_.SetDialogId("dialog-y");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Push2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  const auto names = ListDir(tmp_.path());
  for (const auto& f : SessionFiles("dialog-y")) EXPECT_EQ(names.count(f), 1u) << f;
  for (const auto& f : SessionFiles("session-x")) EXPECT_EQ(names.count(f), 0u) << f;
}

TEST_F(DebugRecorderTest, IdsAreSanitisedInsideNames) {
  Configure();
  // Each slash becomes an underscore while the dots stay, giving .._.._escape_x. Without a slash
  // the id cannot lead out of the folder, because prefix, id and extension form a single file
  // name.
  config_.SetSessionId("../../escape/x");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  EXPECT_EQ(rec.ori_mic_dump.GetPath(), File("ori_mic_si_.._.._escape_x.pcm"));
  EXPECT_EQ(ListDir(tmp_.path()).count("ori_mic_si_.._.._escape_x.pcm"), 1u);
  // An id that is nothing but a dot counts as empty.
  config_.SetSessionId("..");
  rec.Governance(config_);
  // The second call also closes the file opened under the earlier id instead of leaving it
  // recording.
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
}

TEST_F(DebugRecorderTest, UnknownFormatWordsAreNotUsedAsExtensions) {
  Configure();
  // A format word is accepted or refused as a whole, not sanitised like an id. A refused word
  // costs only the file that would carry it as its extension, with a log line to say so; toVad
  // records as usual.
  config_.GetQspConfig().SetFormat("wav/../../x");
  config_.GetQspConfig().SetOutFormat("mp3");
  config_.SetSessionId("s");
  auto logs_holder = std::make_unique<ConvLogCollector>();
  ConvLogCollector& logs = *logs_holder;
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
  EXPECT_FALSE(rec.encoded_to_qsp_dump.IsOpen());
  EXPECT_FALSE(rec.recv_dump.IsOpen());
  EXPECT_TRUE(rec.to_vad_dump.IsOpen());
  EXPECT_TRUE(logs.Contains("is no audio file type, encoded_toQsp is not recorded."));
  EXPECT_TRUE(logs.Contains("downstream format(mp3) is no audio file type, recv is not recorded."));
  for (const auto& n : ListDir(tmp_.path())) EXPECT_EQ(n.find('/'), std::string::npos);
}

TEST_F(DebugRecorderTest, EventsCloseTheirFiles) {
  Configure();
  config_.SetSessionId("s");
  // pcm would open no decoded file, and this test has to see one close.
  config_.GetQspConfig().SetOutFormat("opus");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
  ASSERT_TRUE(rec.to_vad_dump.IsOpen());
  ASSERT_TRUE(rec.decoded_dump.IsOpen());

  // Any event in kStateSentenceEnd ends the turn's upstream files only.
  rec.SaveByEvent(ConvEvent::kSpeechContent, kStateSentenceEnd, config_);
  EXPECT_FALSE(rec.to_vad_dump.IsOpen());
  EXPECT_FALSE(rec.to_qsp_dump.IsOpen());
  EXPECT_FALSE(rec.encoded_to_qsp_dump.IsOpen());
  // Session and response files have ends of their own, so the end of a sentence must not touch
  // them.
  EXPECT_TRUE(rec.recv_dump.IsOpen());
  EXPECT_TRUE(rec.ori_mic_dump.IsOpen());

  // Opens the turn's files again, so that the failure below has upstream files to close as well as
  // the response files.
  rec.Governance(config_);
  ASSERT_TRUE(rec.to_vad_dump.IsOpen());
  rec.SaveByEvent(ConvEvent::kConversationFailed, kStateConversationFailed, config_);
  EXPECT_FALSE(rec.to_vad_dump.IsOpen());
  EXPECT_FALSE(rec.encoded_to_qsp_dump.IsOpen());
  EXPECT_FALSE(rec.recv_dump.IsOpen());
  EXPECT_FALSE(rec.decoded_dump.IsOpen());
  EXPECT_TRUE(rec.ori_mic_dump.IsOpen());  // the session files stay until the policy ends

  rec.CloseAll();
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
}

// The session files collect the whole session across turns; each turn has new per-turn files.
TEST_F(DebugRecorderTest, SessionFilesAppendAcrossTurns) {
  Configure();
  config_.SetSessionId("s");
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  const std::string t1 = Task();
  std::string pushed;
  // Ten frames of 320 bytes, each filled with its own letter, so a lost, repeated or reordered
  // frame shows up in the comparison.
  for (int i = 0; i < 10; ++i) {
    const std::string frame(320, static_cast<char>('a' + i));
    ASSERT_TRUE(rec.ori_mic_dump.Write(frame.data(), frame.size()));
    ASSERT_TRUE(rec.to_vad_dump.Write(frame.data(), frame.size()));
    pushed += frame;
  }
  // Gives the configuration a new task id, which is what separates the turns. With the old id both
  // turns would append to the same toVad file.
  ASSERT_EQ(config_.UpdateConvConfig(nullptr, nullptr, true), 0);
  ASSERT_NE(Task(), t1);
  // The session id has not changed, so ori_mic_si_s.pcm is continued and ends with 3200 + 2 = 3202
  // bytes.
  rec.Governance(config_);
  ASSERT_TRUE(rec.ori_mic_dump.Write("zz", 2));
  pushed += "zz";
  rec.CloseAll();
  EXPECT_EQ(ReadFile(File("ori_mic_si_s.pcm")), pushed);
  EXPECT_EQ(ReadFile(File("toVad_ti_" + t1 + ".pcm")).size(), 3200u);
  // Opened for the second turn but never written to, so it stays empty.
  EXPECT_EQ(ReadFile(File("toVad_ti_" + Task() + ".pcm")).size(), 0u);
}

TEST_F(DebugRecorderTest, GovernanceEmptiesTheFolderButTheLogAndStartsAfresh) {
  // With a cap of 0, governance removes each entry it may remove, which leaves the log as the only
  // old file.
  Configure(R"("audio_save_size":0)");
  config_.SetSessionId("s");
  ASSERT_TRUE(WriteFile(File("debug.log"), "log"));
  ASSERT_TRUE(WriteFile(File("old_a.pcm"), "aaaa"));
  ASSERT_EQ(mkdir(File("20240101_120000_t").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(File("20240101_120000_t/vad.pcm"), "vvvv"));
  auto logs_holder = std::make_unique<ConvLogCollector>();
  ConvLogCollector& logs = *logs_holder;
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  const auto names = ListDir(tmp_.path());
  EXPECT_EQ(names.count("debug.log"), 1u);
  EXPECT_EQ(names.count("old_a.pcm"), 0u);
  EXPECT_EQ(names.count("20240101_120000_t"), 0u);
  // Present in spite of the cap of 0, because the new files are opened after the clean-up. In the
  // opposite order the recorder would delete the files it had just opened.
  EXPECT_EQ(names.count("ori_mic_si_s.pcm"), 1u);
  EXPECT_EQ(ReadFile(File("debug.log")), "log");
  char head[64];
  snprintf(head, sizeof(head), "[%p] debug path:", kOwner);
  // The two entries are old_a.pcm and the dated folder; debug.log is not counted, nor is the file
  // inside the folder counted as an entry of its own. The 4 + 4 = 8 bytes round down to 0 kbytes.
  EXPECT_TRUE(logs.Contains(std::string(head) + tmp_.path() + " space usage:0kbytes, info size:2"));
  EXPECT_TRUE(logs.Contains(std::string(head) + tmp_.path() +
                            " space usage:0kbytes and info size:0 after governance."));
}

TEST_F(DebugRecorderTest, MissingFolderWarnsWithTheFullPath) {
  // Names a folder that does not exist and is not created on demand, so the opens fail and each
  // expected line must give the full path.
  ASSERT_EQ(FillInteractionConfig(&config_,
                                  R"("save_wav":true,"debug_path":")" + tmp_.File("none") + "\""),
            0);
  config_.SetSessionId("s");
  auto logs_holder = std::make_unique<ConvLogCollector>();
  ConvLogCollector& logs = *logs_holder;
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kStandard,
                                                    "Tap2TalkProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
  const std::string d = tmp_.File("none");
  const std::string t = Task();
  const char* expected[] = {
      "/ori_mic_si_s.pcm for recording mic data failed.",
      "/ori_ref_si_s.pcm for recording reference data failed.",
      "/ori_ref_after_transfer_si_s.pcm for recording reference data after transfer failed.",
      "/ori_mic_after_transfer_si_s.pcm for recording mic data after transfer failed.",
      "/ori_ref_before_engine_si_s.pcm for recording reference data before engine failed.",
      "/ori_mic_before_engine_si_s.pcm for recording mic data before engine failed.",
  };
  for (const char* e : expected) EXPECT_TRUE(logs.Contains("] open " + d + e)) << e;
  EXPECT_TRUE(
      logs.Contains("open " + d + "/toVad_ti_" + t + ".pcm for recording VAD data failed."));
  EXPECT_TRUE(logs.Contains("open " + d + "/encoded_toQsp_ti_" + t +
                            ".pcm for recording mic data for QSP failed."));
  EXPECT_TRUE(
      logs.Contains("open " + d + "/recv_" + t + ".pcm for recording audio from server failed."));
  // The size of a folder that cannot be read is UINT64_MAX, and (2^64 - 1) / 1024 rounds down to
  // 2^54 - 1 = 18014398509481983.
  EXPECT_TRUE(logs.Contains("space usage:18014398509481983kbytes, info size:0"));
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
}

TEST_F(DebugRecorderTest, DuplexOpensReferenceFilesOnlyWithTheInternalEchoCanceller) {
  // Both switches count: the reference files open only in the first case, with the module on and
  // the external one off. The second case shows that the external module alone is enough to keep
  // them closed.
  struct Case {
    const char* members;
    bool refs;
  } cases[] = {
      {R"("enable_aec_module":true,"enable_external_aec_module":false)", true},
      {R"("enable_aec_module":true,"enable_external_aec_module":true)", false},
      {R"("enable_aec_module":false)", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_EQ(FillInteractionConfig(
                  &config_, R"("save_wav":true,"debug_path":")" + dir.path() + "\"," + c.members),
              0);
    config_.SetSessionId("s");
    auto logs_holder = std::make_unique<ConvLogCollector>();
    ConvLogCollector& logs = *logs_holder;
    auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kDuplex,
                                                      "MixDuplexProcessPolicy", kOwner);
    DebugRecorder& rec = *rec_holder;
    rec.Governance(config_);
    // The microphone file does not depend on the echo canceller settings.
    EXPECT_TRUE(rec.ori_mic_dump.IsOpen()) << c.members;
    EXPECT_EQ(rec.ori_ref_dump.IsOpen(), c.refs) << c.members;
    EXPECT_EQ(rec.ori_ref_after_transfer_dump.IsOpen(), c.refs) << c.members;
    EXPECT_EQ(rec.ori_ref_before_engine_dump.IsOpen(), c.refs) << c.members;
    // Successful opens are logged here too, so the log must agree with the state of the dumps: a
    // reference file that stays closed must not be announced.
    EXPECT_TRUE(logs.Contains("open " + dir.File("ori_mic_si_s.pcm") + " for recording mic data."));
    EXPECT_EQ(
        logs.Contains("open " + dir.File("ori_ref_si_s.pcm") + " for recording reference data."),
        c.refs);
  }
}

TEST_F(DebugRecorderTest, RtcKeepsSessionFilesAndReceivedAudioOnly) {
  Configure();
  // In the standard flavour pcm opens toVad, toQsp and encoded_toQsp, so their absence here is due
  // to the flavour and not to the format.
  config_.GetQspConfig().SetFormat("pcm");
  // The ids all differ, so the listing shows which one was used: the dialog id for the six session
  // files, and the task id held in the QSP configuration, not the local one, for recv.
  config_.SetSessionId("sess");
  config_.SetDialogId("dlg");
  config_.GetQspConfig().SetTaskId("svc-task");
  config_.GetQspConfig().SetOutFormat("opus");
  auto logs_holder = std::make_unique<ConvLogCollector>();
  ConvLogCollector& logs = *logs_holder;
  auto rec_holder = std::make_unique<DebugRecorder>(DebugRecordingFlavour::kRtc,
                                                    "MultiModalDuplexProcessPolicy", kOwner);
  DebugRecorder& rec = *rec_holder;
  rec.Governance(config_);
  rec.SaveByEvent(ConvEvent::kDataOutputStarted, kStateDataOutputStarted, config_);
  std::set<std::string> expected;
  for (const auto& f : SessionFiles("dlg")) expected.insert(f);
  expected.insert("recv_svc-task.opus");
  EXPECT_EQ(ListDir(tmp_.path()), expected);
  EXPECT_FALSE(rec.to_vad_dump.IsOpen());
  // The standard flavour opens a decoded file for opus; this one records only what was received.
  EXPECT_FALSE(rec.decoded_dump.IsOpen());
  // No owner pointer in this flavour's lines.
  EXPECT_TRUE(logs.Contains("] debug path:" + tmp_.path() + " space usage:"));
  // The prefix that the standard flavour puts before this text, built in order to prove that it is
  // missing.
  char head[64];
  snprintf(head, sizeof(head), "[%p] debug path", kOwner);
  EXPECT_FALSE(logs.Contains(head));
  // The end of the conversation closes the received audio even though no kDataOutputCompleted came
  // before it.
  rec.SaveByEvent(ConvEvent::kConversationCompleted, kStateConversationStopped, config_);
  EXPECT_FALSE(rec.recv_dump.IsOpen());
  // An empty dialog id closes the six files and opens none.
  config_.SetDialogId("");
  rec.Governance(config_);
  EXPECT_FALSE(rec.ori_mic_dump.IsOpen());
}

}  // namespace
}  // namespace convsdk
