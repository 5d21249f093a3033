// The keyword-duplex policy's debug recordings: which files a dialog leaves in the debug
// folder, and what the policy itself writes into the received-audio files.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "convsdk/engine/conv_event.h"
#include "convsdk/interaction/mix_kws_duplex_process_policy.h"
#include "convsdk/utils/audio_encoder.h"
#include "support/mix_kws_policy_harness.h"
#include "support/temp_dir.h"

namespace {

using convsdk::ConvEvent;
using testing_support::DialogStateMessage;
using testing_support::MixKwsPolicyHarness;
using testing_support::ServiceMessage;

// Names starting with a dot are left out, which also removes the "." and ".." entries of the
// directory. A folder that cannot be opened gives an empty set rather than an error. The set is
// sorted, so listings print in a stable order.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// Returns bare members without braces, ready to be joined into the harness's connect JSON. The
// separating comma is added here, so `more` must neither begin nor end with one. The folder path
// goes in unescaped.
std::string Config(const std::string& dir, const std::string& more = std::string()) {
  std::string json = R"("save_wav":true,"debug_path":")" + dir + "\"";
  if (!more.empty()) json += "," + more;
  return json;
}

// Nine files are open as soon as listening starts: six named by session id ("si_") and three by
// local task id ("ti_"). With a pcm upstream the encoded recording ends in .pcm too, since the
// suffix follows the audio format.
TEST(MixKwsRecordings, ListeningOpensTheSessionAndTurnFiles) {
  testing_support::TempDir tmp;
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = Config(tmp.path(), R"("upstream":{"audio_format":"pcm"})");
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  // Both ids are read after StartListening, so they are the ones used in the names of the files
  // just opened.
  const std::string task = h.engine().GetConvConfig().GetLocalTaskId();
  // The session files are named after the started session's id.
  const std::string sid = h.engine().GetConvConfig().GetSessionId();
  ASSERT_FALSE(sid.empty());
  const std::set<std::string> files = FilesIn(tmp.path());
  const std::vector<std::string> expected = {"ori_ref_si_" + sid + ".pcm",
                                             "ori_mic_si_" + sid + ".pcm",
                                             "ori_ref_after_transfer_si_" + sid + ".pcm",
                                             "ori_mic_after_transfer_si_" + sid + ".pcm",
                                             "ori_ref_before_engine_si_" + sid + ".pcm",
                                             "ori_mic_before_engine_si_" + sid + ".pcm",
                                             "toVad_ti_" + task + ".pcm",
                                             "toQsp_ti_" + task + ".pcm",
                                             "encoded_toQsp_ti_" + task + ".pcm"};
  // The whole listing is gathered first so that a missing name can be reported beside what was
  // really there. Extra files do not fail the test.
  std::string listing;
  for (const auto& f : files) listing += f + " ";
  for (const std::string& name : expected) {
    EXPECT_EQ(files.count(name), 1u) << name << " in " << listing;
  }
  EXPECT_TRUE(h.P().debug_recorder.to_vad_dump.IsOpen());
}

// Sends an answer with audio while saving is off. The debug path is configured all the same, so a
// path alone must not create files.
TEST(MixKwsRecordings, NothingIsRecordedWithoutSaveWav) {
  testing_support::TempDir tmp;
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = R"("save_wav":false,"debug_path":")" + tmp.path() + "\"";
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  h.Deliver(ServiceMessage("RespondingStarted"));
  h.Deliver(ConvEvent(std::vector<unsigned char>(320, 1), std::string(), std::string("l")));
  EXPECT_TRUE(FilesIn(tmp.path()).empty());
}

TEST(MixKwsRecordings, PcmAnswerIsRecordedAsReceived) {
  testing_support::TempDir tmp;
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = Config(tmp.path(), R"("downstream":{"audio_format":"pcm"})");
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  const std::string task = h.engine().GetConvConfig().GetLocalTaskId();
  h.Deliver(ServiceMessage("RespondingStarted"));
  // The two pieces hold 3200 and 1600 bytes and belong to one answer, so they are appended to one
  // recording: 3200 + 1600 = 4800.
  h.Deliver(ConvEvent(std::vector<unsigned char>(3200, 5), std::string(), std::string("l")));
  h.Deliver(ConvEvent(std::vector<unsigned char>(1600, 6), std::string(), std::string("l")));
  EXPECT_EQ(h.P().debug_recorder.recv_dump.BytesWritten(), 4800u);
  h.Deliver(ServiceMessage("RespondingEnded"));
  // The end of the answer closes the file. It is read from disk only after this, so buffered data
  // can no longer be missing from the size check.
  EXPECT_FALSE(h.P().debug_recorder.recv_dump.IsOpen());
  const std::string recv = testing_support::ReadFile(tmp.path() + "/recv_" + task + ".pcm");
  EXPECT_EQ(recv.size(), 4800u);
  // Audio that arrives as pcm needs no decoding, so a second, decoded recording must not appear.
  EXPECT_EQ(FilesIn(tmp.path()).count("decoded_ti_" + task + ".pcm"), 0u);
}

// A compressed answer leaves two files: the packet as it came, with the suffix of its format, and
// the decoded samples as pcm.
TEST(MixKwsRecordings, OpusAnswerIsRecordedReceivedAndDecoded) {
  testing_support::TempDir tmp;
  testing_support::MixKwsHarnessOptions options;
  options.extra_config =
      Config(tmp.path(), R"("downstream":{"audio_format":"opu","sample_rate":16000})");
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  const std::string task = h.engine().GetConvConfig().GetLocalTaskId();
  h.Deliver(ServiceMessage("RespondingStarted"));
  convsdk::AudioEncoder encoder;
  int err = 0;
  ASSERT_EQ(encoder.TryCreateAudioEncoder("opu", 1, 16000, &err), 0);
  // 320 mono samples of 2 bytes are the 640 bytes passed to the encoder, which is 20 ms at 16000
  // Hz. Opus works on fixed frame lengths, 20 ms being one of them.
  std::vector<int16_t> pcm(320);
  // Makes a sawtooth running from 0 to 31 * 400 = 12400, well inside the 16-bit range, so the
  // encoder gets a real signal instead of silence.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 32) * 400);
  std::vector<unsigned char> packet(4000);
  const int n = encoder.AudioEncoding(reinterpret_cast<const unsigned char*>(pcm.data()), 640,
                                      packet.data(), static_cast<int>(packet.size()));
  ASSERT_GT(n, 0);
  // The 4000 bytes were only room for the encoder. Without this cut the event would carry the
  // unused tail, and the received file would be 4000 bytes instead of n.
  packet.resize(static_cast<size_t>(n));
  h.Deliver(ConvEvent(packet, std::string(), std::string("l")));
  h.Deliver(ServiceMessage("RespondingEnded"));
  EXPECT_EQ(testing_support::ReadFile(tmp.path() + "/recv_" + task + ".opu").size(),
            static_cast<size_t>(n));
  // One packet decodes back to the full frame: 320 samples * 2 bytes = 640, whatever the packet's
  // own size was.
  EXPECT_EQ(testing_support::ReadFile(tmp.path() + "/decoded_ti_" + task + ".pcm").size(), 640u);
}

TEST(MixKwsRecordings, SentenceEndClosesTheTurnFilesAndFailureClosesAll) {
  testing_support::TempDir tmp;
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = Config(tmp.path());
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  auto& rec = h.P().debug_recorder;
  ASSERT_TRUE(rec.to_vad_dump.IsOpen());
  h.Deliver(ServiceMessage("SpeechEnded"));
  EXPECT_FALSE(rec.to_vad_dump.IsOpen());
  EXPECT_FALSE(rec.encoded_to_qsp_dump.IsOpen());
  // The microphone recording belongs to the session, not the turn, so it stays open when the
  // user's sentence ends.
  EXPECT_TRUE(rec.ori_mic_dump.IsOpen());
  h.Deliver(ServiceMessage("RespondingStarted"));
  // The received-audio file opens with the start of the answer, before any audio has come in.
  EXPECT_TRUE(rec.recv_dump.IsOpen());
  // The failure arrives in the middle of an answer, with no RespondingEnded, so it has to close
  // the open file itself.
  h.Deliver(R"({"header":{"event":"task-failed","task_id":"task-1","status_code":44},)"
            R"("payload":{"error_code":44,"error_message":"no quota","terminate":true}})");
  EXPECT_FALSE(rec.recv_dump.IsOpen());
}

TEST(MixKwsRecordings, FolderIsKeptUnderItsSizeCapAtListening) {
  testing_support::TempDir tmp;
  // Older recordings: 3 files of 1 MiB each, with a cap of 2 MiB.
  for (int i = 0; i < 3; ++i) {
    // The old files must exist before StartListening, because that is when the folder is trimmed.
    testing_support::WriteFile(tmp.path() + "/old_" + std::to_string(i) + ".pcm",
                               std::string(1 << 20, 'x'));
  }
  testing_support::MixKwsHarnessOptions options;
  options.extra_config = Config(tmp.path(), R"("audio_save_size":2)");
  MixKwsPolicyHarness h(options);
  ASSERT_EQ(h.init_result(), 0);
  h.StartListening();
  const std::set<std::string> files = FilesIn(tmp.path());
  int old = 0;
  // Counts only names that begin with "old_"; rfind with position 0 matches at the start alone, so
  // the new session's own recordings are ignored.
  for (const auto& f : files) old += f.rfind("old_", 0) == 0 ? 1 : 0;
  // Removing one of the three files would leave exactly 2 MiB, and that is not enough: two go and
  // one stays. The test does not say which one survives.
  EXPECT_EQ(old, 1);
}

}  // namespace
