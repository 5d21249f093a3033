// The built-in keyword service behind the audio engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "convsdk/engine/audio_engine.h"
#include "support/audio_path_doubles.h"
#include "support/conv_log_collector.h"
#include "support/fake_kws_recognizer.h"
#include "support/temp_dir.h"

namespace {

using testing_support::AudioPathEngine;
using testing_support::AudioPathScope;
using testing_support::ConvLogCollector;
using testing_support::ScopedFakeKwsRecognizer;
using testing_support::TempDir;
using testing_support::WriteFile;

// The path is pasted into the JSON without escaping, so it must not contain quotes or backslashes.
std::string Members(const std::string& workspace) {
  return R"("mode":"kws_duplex","workspace":")" + workspace +
         R"(","acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
         R"("voice_activity_detection_attributes":{"enable_vad_module":false,)"
         R"("enable_external_vad_module":true},)"
         R"("key_words_spotting_attributes":{"enable_kws_module":true})";
}

// An empty workspace has neither keyword file. The log has to name both paths it looked for, so
// that a host can see what to install.
TEST(KwsServiceEngineTest, InitWithoutKeywordFilesFailsNamingBothPaths) {
  AudioPathScope scope;
  ConvLogCollector logs;
  TempDir ws;
  AudioPathEngine e(Members(ws.path()));
  // Checked apart from Initialize, so that the failure below is known to come from the keyword
  // service and not from the configuration.
  ASSERT_EQ(0, e.FillResult());
  EXPECT_NE(0, e.Initialize());
  EXPECT_TRUE(logs.Contains(ws.File("ol_kws/ol_kwsr.cfg") + " and " + ws.File("ol_kws.bin") +
                            " does not exist, please check."));
  EXPECT_TRUE(logs.Contains("KWS create failed"));
  EXPECT_TRUE(logs.Contains("audio engine init with ret:173"));
}

// Uses a fake recognizer, so the test covers the handling of the workspace files and not real
// spotting.
TEST(KwsServiceEngineTest, InitWithTheKitSucceeds) {
  AudioPathScope scope;
  ScopedFakeKwsRecognizer fake;
  TempDir ws;
  mkdir(ws.File("kws").c_str(), 0755);
  mkdir(ws.File("ol_kws").c_str(), 0755);
  // The keyword is marked is_main, and the probe below expects the grammar called main to be
  // loaded.
  WriteFile(ws.File("kws/keywords.json"), R"({"word_list":[{"name":"A B","is_main":true}]})");
  // The config file alone is enough; ol_kws.bin, the other path named in the failure message, is
  // not written.
  WriteFile(ws.File("ol_kws/ol_kwsr.cfg"), "--KwsrRecognizer::kws_mode=true\n");
  AudioPathEngine e(Members(ws.path()));
  ASSERT_EQ(0, e.FillResult());
  EXPECT_EQ(0, e.Initialize());
  EXPECT_TRUE(fake.probe->Has("LoadGrammar:main"));
}

// The kit's tone recognizer as the workspace's keyword files (ol_kws/ol_kwsr.cfg and kws/).
TEST(KwsServiceEngineTest, InitWithTheToneKitSucceeds) {
  // No fake recognizer is installed here, so Initialize has to work with the kit's real files.
  AudioPathScope scope;
  ConvLogCollector logs;
  TempDir ws;
  // KWS_KIT_DIR has to come from the build. The copy is recursive because the files sit in
  // subdirectories, and it throws on an error, which fails the test.
  std::filesystem::copy(std::string(KWS_KIT_DIR) + "/service/dir", ws.path(),
                        std::filesystem::copy_options::recursive);
  AudioPathEngine e(Members(ws.path()));
  ASSERT_EQ(0, e.FillResult());
  EXPECT_EQ(0, e.Initialize());
  EXPECT_FALSE(logs.Contains("does not exist, please check."));
  EXPECT_FALSE(logs.Contains("KWS create failed"));
  // The real recognizer read the workspace's files.
  EXPECT_TRUE(logs.Contains("Reading config file: " + ws.File("ol_kws/ol_kwsr.cfg")));
  EXPECT_TRUE(logs.Contains("kws create [done]"));
}

}  // namespace
