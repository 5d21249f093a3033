/*
 * Drives the voice chat manager against a recording engine and checks what reaches it and what the
 * host hears back. The tests share one rhythm: set the static switches, call connect, drain the
 * conversation queue, then read the engine's recorded calls, the callbacks, the log or the
 * console. The drain matters because connect called from a test's own thread only queues the work,
 * so its result says nothing yet about the engine's answer. A table of expected configurations
 * covers the combinations of settings, and single tests cover defaults, refusals, masking,
 * ordering and lifetime. The last tests call the configuration builder and merge functions
 * directly, with no session or engine.
 */
#include "Source/MultiModal/OLVoiceChatManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/OLVoiceChatConnectConfig.h"
#include "VoiceChatManagerTestSupport.h"
#include "convsdk/engine/conv_event.h"
#include "convsdk/utils/safe_text.h"
#include "support/recording_conversation_engine.h"

namespace {

using testing_support::ScopedRecordingEngine;

constexpr const char* kUrl = "wss://dialog.example/ws";
// Log entries and console lines are searched for this exact text, so it has to be long and unusual
// enough not to turn up there by chance.
constexpr const char* kApiKey = "sk-9f2c41d7e5b84a6c9d0e1f2a3b4c5d6e";

// A session made in a test body is a local, so its handle goes before these members do; the
// recording engine and the temporary folder outlast it.
class OLVoiceChatManagerTest : public ::testing::Test {
 protected:
  // Without a resource folder connect returns false and the engine is not called, so the folder is
  // set before a test can make a session. Its path comes back as "workspace" in the configuration.
  void SetUp() override { ASSERT_TRUE(platform::SetResourceDirectory(resources_.path())); }

  // Leaving the argument out gives kUrl, while passing std::nullopt makes a session with no URL,
  // which shows up as an empty "url" in the configuration.
  std::shared_ptr<OLVoiceChatManager> Make(std::optional<std::string> url = std::string(kUrl)) {
    return OLVoiceChatManager::create(std::move(url), ChainMode::WebSocket, "app-1", "ws-1");
  }
  // The configuration text of the latest engine connect, parsed.
  convjson::Value LastConfig() {
    // Call this after DrainQueue, or the connect just asked for may not be recorded yet. EXPECT is
    // used because ASSERT returns without a value and cannot compile in a function that returns
    // one; hence the explicit null value when nothing was recorded.
    const auto connects = engine_->Calls("Connect");
    EXPECT_FALSE(connects.empty());
    if (connects.empty()) return convjson::Value();
    EXPECT_TRUE(connects.back().has_text);
    return ParseJson(connects.back().text);
  }

  // Members are destroyed in reverse order, so the settings guard, declared first, is the last to
  // go, after the console capture, the folder and the engine.
  VoiceChatSettingsGuard settings_;
  ScopedRecordingEngine engine_;
  testing_support::TempDir resources_;
  testing_support::ConsoleCapture console_;
};

// --- the connect matrix ---

struct MatrixCase {
  // Use of the internal echo canceller. The configuration carries the opposite,
  // "enable_external_aec_module", so true here is expected as false there.
  bool aec;
  bool vad;
  bool kws;
  int words;  // 0 absent, 1 empty, 2 present
  // Empty means no model, and then the whole "qsp_params" object is expected to be missing, not
  // present with an empty name.
  std::string model;
  bool task;
  int dialog;  // 0 none, 1 "", 2 "d"
  bool params;
};

// Labels a failing case in the trace. For example {true, false, true, 2, "m", false, 0, true}
// becomes "aec1_vad0_kws1_words2_model1_task0_dialog0_params1"; the model shows only as present or
// not.
std::string Name(const MatrixCase& c) {
  return std::string("aec") + std::to_string(c.aec) + "_vad" + std::to_string(c.vad) + "_kws" +
         std::to_string(c.kws) + "_words" + std::to_string(c.words) + "_model" +
         (c.model.empty() ? "0" : "1") + "_task" + std::to_string(c.task) + "_dialog" +
         std::to_string(c.dialog) + "_params" + std::to_string(c.params);
}

// Gives 2*2*2*3*2*2*3*2 = 576 cases. The order counts, since one session runs them all and
// remembers its dialog id: the first cases give no id to a fresh session, and each later run of
// dialog 0 follows a "d", so keeping an earlier id is tested as well.
std::vector<MatrixCase> AllCases() {
  std::vector<MatrixCase> out;
  for (bool aec : {true, false})
    for (bool vad : {true, false})
      for (bool kws : {false, true})
        for (int words : {0, 1, 2})
          for (const char* model : {"", "m"})
            for (bool task : {false, true})
              for (int dialog : {0, 1, 2})
                for (bool params : {false, true})
                  out.push_back({aec, vad, kws, words, model, task, dialog, params});
  return out;
}

// Builds one keyword entry, not a list; callers wrap it in a vector or append it to an array.
convjson::Value WordList() {
  convjson::Value word(convjson::objectValue);
  word["name"] = "hello lumora";
  word["threshold"] = 0.5;
  word["type"] = "main_keyword";
  return word;
}

// Expected() calls this too and copies the result of parameters(), so the matrix checks how these
// values are merged into the configuration, not how they are serialized.
MultiModalRequestParam Params() {
  MultiModalRequestParam p;
  p.upStream = MultiModalRequestParam::UpStream();
  p.upStream->mode = "duplex";
  p.downStream = MultiModalRequestParam::DownStream();
  p.downStream->voice = "voice-x";
  p.downStream->sampleRate = 24000;
  return p;
}

// The configuration as the engine must receive it, written out from the rules.
// `dialogId`: the session's dialog id after this connect.
convjson::Value Expected(const MatrixCase& c, const std::string& workspace,
                         const std::string& debugPath, const std::string& dialogId) {
  convjson::Value e(convjson::objectValue);
  e["apikey"] = kApiKey;
  e["workspace"] = workspace;
  e["url"] = kUrl;
  e["chain_mode"] = "ws";
  e["ws_version"] = 3;
  e["rtc_version"] = 3;
  e["app_id"] = "app-1";
  e["workspace_id"] = "ws-1";
  e["channel_select"] = 2;
  e["log_level"] = "debug";  // the host asked for debug output
  e["ping_interval_ms"] = 2000;
  e["heart_beat_interval_ms"] = 20000;
  e["recv_timeout"] = 2000;
  e["enable_external_aec_module"] = !c.aec;
  e["debug_path"] = debugPath;
  e["save_wav"] = true;
  e["save_log"] = true;
  // Optional settings are left out when unset. The comparison is of whole objects, so an extra key
  // with an empty value would fail just as a missing one would.
  if (!c.model.empty()) e["qsp_params"]["Start_model"] = c.model;
  if (c.task) e["task_id"] = "t";
  // Written only when the internal detector is off; when it is on, the key is absent altogether.
  if (!c.vad) {
    e["voice_activity_detection_attributes"]["enable_external_vad_module"] = false;
    e["voice_activity_detection_attributes"]["enable_vad_module"] = false;
  }
  if (c.kws) {
    e["key_words_spotting_attributes"]["independent_kws_mode"] = true;
    e["key_words_spotting_attributes"]["vad_awake_front_timeout"] = 7000;
    // An absent word list and an empty one give the same configuration: neither writes
    // "word_list". Only words == 2 does, with one entry.
    if (c.words == 2) e["key_words_spotting_attributes"]["word_list"].append(WordList());
    // Keyword spotting overrides the mode asked for: every case connects with tap2talk, yet these
    // expect "kws_duplex".
    e["mode"] = "kws_duplex";
  } else {
    e["mode"] = "tap2talk";
  }
  if (!dialogId.empty()) e["dialog_id"] = dialogId;
  if (c.params) {
    const convjson::Value p = Params().parameters();
    // Request parameters go in last and replace whole top-level members, so a name that also
    // occurs above would take the request's value.
    for (const auto& name : p.getMemberNames()) e[name] = p[name];
  }
  return e;
}

TEST_F(OLVoiceChatManagerTest, ConnectMatrixGivesTheEngineTheConfiguration) {
  testing_support::TempDir documents;
  // Set before the session is made, because a session keeps the first debug path it works out.
  ASSERT_TRUE(platform::SetDocumentsDirectory(documents.path()));
  OLVoiceChatManager::debug = true;
  OLVoiceChatManager::kwsAwakeTimeout = 7000;
  // One session for every case: a connect without a dialog id keeps the one before.
  auto m = Make();
  // Mirrors the id the session should be holding. It changes only when a case passes one: after
  // "d", a case with none still expects "d", and a case with "" expects no "dialog_id" key.
  std::string dialogId;
  for (const MatrixCase& c : AllCases()) {
    SCOPED_TRACE(Name(c));
    OLVoiceChatManager::wsUseInternalAEC = c.aec;
    OLVoiceChatManager::wsUseInternalVAD = c.vad;
    std::optional<std::vector<convjson::Value>> words;
    // An engaged but empty vector, which is a different input from the std::nullopt of words == 0.
    if (c.words == 1) words.emplace();
    if (c.words == 2) words = std::vector<convjson::Value>{WordList()};
    m->enableKWS(c.kws, true, words);
    m->setModel(c.model);
    std::optional<std::string> dialog;
    if (c.dialog == 1) dialog = "";
    if (c.dialog == 2) dialog = "d";
    if (dialog) dialogId = *dialog;
    const std::optional<std::string> task = c.task ? std::optional<std::string>("t") : std::nullopt;
    ASSERT_TRUE(m->connect(kApiKey, dialog, DialogMode::tap2talk,
                           c.params ? Params() : MultiModalRequestParam(), task));
    // Needed in each round: the switches are read when the queued work runs, so without the drain
    // the next case could change them under this connect.
    DrainQueue(*m);
    EXPECT_EQ(LastConfig(), Expected(c, resources_.path(), documents.path() + "/voices", dialogId));
  }
  EXPECT_EQ(engine_->Created(), 1);
}

TEST_F(OLVoiceChatManagerTest, DefaultsModesAndTheDialogIdAcrossConnects) {
  // Nothing is switched or set on this session beyond the connect arguments, so the checks below
  // pin down the defaults, among them the model used when setModel was not called.
  auto m = Make(std::nullopt);
  ASSERT_TRUE(m->connect(kApiKey, std::string("d1"), DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  convjson::Value config = LastConfig();
  EXPECT_EQ(config["url"], "");  // no URL: the default host
  EXPECT_EQ(config["mode"], "duplex");
  EXPECT_EQ(config["dialog_id"], "d1");
  EXPECT_EQ(config["qsp_params"]["Start_model"], "veritalk");
  EXPECT_EQ(config["enable_external_aec_module"], false);
  // These objects appear only with the internal detector off or keyword spotting on, so their
  // absence shows the detector on and spotting off by default.
  EXPECT_FALSE(config.isMember("voice_activity_detection_attributes"));
  EXPECT_FALSE(config.isMember("key_words_spotting_attributes"));
  EXPECT_EQ(config["save_log"], false);
  EXPECT_EQ(config["debug_path"], "");  // no documents folder: the engine saves nothing
  // Without the host's debug switch the engine logs info and above; log_level is the one key
  // that sets it.
  EXPECT_EQ(config["log_level"], "info");
  EXPECT_FALSE(config.isMember("console_log_level"));

  // No dialog id keeps the earlier one; "" clears it.
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::push2talk, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  config = LastConfig();
  EXPECT_EQ(config["mode"], "push2talk");
  EXPECT_EQ(config["dialog_id"], "d1");
  ASSERT_TRUE(m->connect(kApiKey, std::string(), DialogMode::push2talk, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  EXPECT_FALSE(LastConfig().isMember("dialog_id"));

  // One engine instance for every connect.
  EXPECT_EQ(engine_->Created(), 1);
}

// Holds the queue shut so that the changes land after connect has returned but before its work
// starts. The configuration must show the later values.
TEST_F(OLVoiceChatManagerTest, SwitchesAreReadWhenTheWorkRuns) {
  auto m = Make();
  testing_support::QueueGate gate;
  // The block captures the gate by reference, so the gate must be opened and the queue drained
  // before the test returns.
  m->runOnConversationQueue([&] { gate.Wait(); });
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  OLVoiceChatManager::wsUseInternalAEC = false;
  m->setModel("");
  gate.Open();
  DrainQueue(*m);
  const convjson::Value config = LastConfig();
  EXPECT_EQ(config["enable_external_aec_module"], true);
  EXPECT_FALSE(config.isMember("qsp_params"));
}

TEST_F(OLVoiceChatManagerTest, DebugPathIsMadeOncePrivate) {
  testing_support::TempDir documents;
  // Two levels below the temporary folder, so the check also covers parents that did not exist
  // when the test began.
  const std::string nested = documents.path() + "/app/Documents";
  ASSERT_TRUE(platform::SetDocumentsDirectory(nested));
  auto m = Make();
  EXPECT_EQ(m->debugPath(), nested + "/voices");
  struct stat st;
  ASSERT_EQ(stat((nested + "/voices").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // st_mode also holds the file type; the mask leaves the permission bits, which must allow the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Kept for the session's life.
  ASSERT_TRUE(platform::SetDocumentsDirectory(documents.path()));
  EXPECT_EQ(m->debugPath(), nested + "/voices");
}

TEST_F(OLVoiceChatManagerTest, MissingResourceFolderRefusesWithoutCallingTheEngine) {
  ASSERT_TRUE(platform::SetResourceDirectory(""));
  // Clearing the setting may still leave a default folder to fall back on. The refusal cannot be
  // provoked then, so the test is skipped instead of failing.
  if (platform::ResourceDirectory())
    GTEST_SKIP() << "a default resource folder exists beside this program";
  auto m = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*m);
  EXPECT_FALSE(m->connect(kApiKey, std::string("d"), DialogMode::duplex, MultiModalRequestParam(),
                          std::nullopt));
  // Remembered: a folder set later does not help this session.
  ASSERT_TRUE(platform::SetResourceDirectory(resources_.path()));
  EXPECT_FALSE(m->connect(kApiKey, std::string("d"), DialogMode::duplex, MultiModalRequestParam(),
                          std::nullopt));
  DrainQueue(*m);
  // This refusal is told by the return value alone: no engine call of any kind, and no callback to
  // the host.
  EXPECT_TRUE(engine_->Calls().empty());
  EXPECT_TRUE(callbacks.Lines().empty());
}

// Parameters that cannot be written as JSON never reach the engine as a missing
// configuration: the start is refused here, once, naming what could not be written.
TEST_F(OLVoiceChatManagerTest, ParametersThatCannotBeWrittenAreRefusedWithTheirCause) {
  auto m = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*m);
  MultiModalRequestParam params;
  params.bizParams = MultiModalRequestParam::BizParams([](MultiModalRequestParam::BizParams& b) {
    // JSON has no form for NaN, so writing the configuration fails. The expected message gives the
    // path of the value, "$.biz_params.user_defined_params".
    b.userDefinedParams = convjson::Value(std::numeric_limits<double>::quiet_NaN());
  });
  // True although the start is refused: the text is written later on the queue, so the cause can
  // only arrive through the callback.
  EXPECT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, params, std::nullopt));
  DrainQueue(*m);
  EXPECT_TRUE(engine_->Calls("Connect").empty());
  // Lines are counted after both the queue and the engine have been flushed, so that a second
  // report would be among them.
  ASSERT_TRUE(engine_->Flush());
  const std::vector<std::string> lines = callbacks.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("failed VoiceChat.53 ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("the connect configuration cannot be written as JSON (non-finite "
                          "number at $.biz_params.user_defined_params)"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("(null)"), std::string::npos) << lines[0];
}

// The request line quotes at most 1024 bytes of a connect configuration of megabytes (the
// log handlers get each line whole); the engine gets it whole.
TEST_F(OLVoiceChatManagerTest, RequestLineOfALongConfigurationIsCut) {
  // 512 * 1024 = 524288 bytes, far over the 1024 that the log line may quote.
  const std::string big(512u << 10, 'x');
  auto m = Make();
  MultiModalRequestParam params;
  params.bizParams = MultiModalRequestParam::BizParams(
      [&big](MultiModalRequestParam::BizParams& b) { b.userDefinedParams = convjson::Value(big); });
  // The log is shared by the whole process, so only entries from this index on are looked at.
  const size_t before = OLLogger::shared().getAllLogs().size();
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, params, std::nullopt));
  DrainQueue(*m);
  const auto connects = engine_->Calls("Connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_NE(connects[0].text.find(big), std::string::npos);
  int request_lines = 0;
  const std::vector<LogEntry> logs = OLLogger::shared().getAllLogs();
  for (size_t i = before; i < logs.size(); ++i) {
    if (logs[i].message.rfind("ws request:: ", 0) != 0) continue;
    ++request_lines;
    // The 64 bytes on top of the quoted 1024 leave room for the "ws request:: " prefix and the
    // mark that shows the cut.
    EXPECT_LE(logs[i].message.size(), 1024u + 64u);
    EXPECT_NE(logs[i].message.find("\xE2\x80\xA6("), std::string::npos);
  }
  EXPECT_EQ(request_lines, 1);
}

TEST_F(OLVoiceChatManagerTest, RequestLineShowsTheKeyMasked) {
  const size_t before = OLLogger::shared().getAllLogs().size();
  auto m = Make();
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  bool found = false;
  const std::vector<LogEntry> logs = OLLogger::shared().getAllLogs();
  ASSERT_GT(logs.size(), before);
  for (size_t i = before; i < logs.size(); ++i) {
    const LogEntry& entry = logs[i];
    // Checked on every new entry, whatever its level or prefix, and not just on the request line.
    EXPECT_EQ(entry.message.find(kApiKey), std::string::npos);
    if (entry.message.rfind("ws request:: ", 0) == 0 && entry.level == LogLevel::info) {
      found = true;
      // 13 is the length of "ws request:: ". This configuration is short enough to be logged
      // uncut, so the rest of the line still parses as JSON.
      const convjson::Value shown = ParseJson(entry.message.substr(13));
      EXPECT_EQ(shown["apikey"], convsdk::MaskSecret(kApiKey));
      EXPECT_EQ(shown["url"], kUrl);
    }
  }
  EXPECT_TRUE(found);
  for (const std::string& line : console_.Lines())
    EXPECT_EQ(line.find(kApiKey), std::string::npos) << line;
}

TEST_F(OLVoiceChatManagerTest, RefusedConnectIsLoggedPrintedAndReportedOnce) {
  auto m = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*m);
  // Results for successive Connect calls: the first is accepted with 0, the second refused with
  // 56.
  engine_->Script("Connect", {0, 56});
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  // Queued from another thread: true even though the engine refuses it.
  EXPECT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  EXPECT_EQ(console_.Count("56"), 1);
  EXPECT_EQ(console_.Count("0"), 1);
  int logged = 0;
  for (const std::string& line : console_.Lines()) {
    const std::string tail = "连接会话: 56";
    // The line is compared by its ending, since a logged line may carry a prefix. The length check
    // comes first because the unsigned subtraction would wrap around on a shorter line.
    if (line.size() >= tail.size() &&
        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
      ++logged;
  }
  EXPECT_EQ(logged, 1);
  EXPECT_EQ(callbacks.Lines(),
            std::vector<std::string>{"failed VoiceChat.56 AlreadyInvoked (56): the dialog is "
                                     "running already; stop it before starting it again"});
  // The report comes from the conversation queue's thread, not the caller's. The name has 15
  // characters, the most that a Linux thread name holds.
  EXPECT_EQ(callbacks.Threads(), std::vector<std::string>{"lumora.voicecha"});
}

TEST_F(OLVoiceChatManagerTest, ConnectFailureWithItsOwnEventIsReportedOnce) {
  auto m = Make();
  RecordedCallbacks callbacks;
  callbacks.Attach(*m);
  // The same failure arrives twice here, as an event and as Connect's return value, and the host
  // must still get one report. The event's own text, "connect failed", ends the message in
  // parentheses.
  engine_->SetHook("Connect", [](const testing_support::RecordedEngineCall&,
                                 testing_support::RecordingConversationEngine& engine) {
    engine.Emit(std::make_unique<convsdk::ConvEvent>("connect failed", "", 51));
    return 51;
  });
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  ASSERT_TRUE(engine_->Flush());
  EXPECT_EQ(callbacks.Lines(),
            std::vector<std::string>{
                "failed VoiceChat.51 ConnectionFailed (51): The connection to the service failed "
                "or was lost: check that the service runs at the URL's host and port and that the "
                "network reaches it. (connect failed)"});
}

TEST_F(OLVoiceChatManagerTest, ConnectOnTheQueueItselfTellsTheOutcome) {
  auto m = Make();
  engine_->Script("Connect", {0, 63});
  std::vector<bool> results;
  // The results are read straight after this call with no drain, so the block must have finished
  // when it returns. On the queue itself connect does its work at once, and so can return the
  // engine's verdict: 0 gives true, 63 gives false.
  m->runOnConversationQueue(false, [&] {
    results.push_back(m->connect(kApiKey, std::nullopt, DialogMode::duplex,
                                 MultiModalRequestParam(), std::nullopt));
    results.push_back(m->connect(kApiKey, std::nullopt, DialogMode::duplex,
                                 MultiModalRequestParam(), std::nullopt));
  });
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST_F(OLVoiceChatManagerTest, DisconnectIsQueuedAndKeepsTheInstance) {
  auto m = Make();
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  // No drain between the three calls: the recorded order shows that the queue runs them in the
  // order they were asked for.
  m->disconnect();
  ASSERT_TRUE(m->connect(kApiKey, std::nullopt, DialogMode::duplex, MultiModalRequestParam(),
                         std::nullopt));
  DrainQueue(*m);
  EXPECT_EQ(engine_->CommandNames(),
            (std::vector<std::string>{"Connect", "Disconnect", "Connect"}));
  EXPECT_EQ(engine_->Created(), 1);
  // Disconnecting stops the dialog but keeps the engine for the next connect. It is released once
  // the session's last reference goes, and the test waits for that instead of expecting it at
  // once.
  EXPECT_EQ(engine_->Alive(), 1);
  m.reset();
  EXPECT_TRUE(engine_->WaitForNoneAlive());
}

TEST_F(OLVoiceChatManagerTest, ToUTF8StringIsPrettyJsonOrNothing) {
  convjson::Value object(convjson::objectValue);
  object["b"] = 1;
  object["a"]["c"] = "文本";
  const auto text = OLVoiceChatManager::toUTF8String(object);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find('\n'), std::string::npos);
  EXPECT_EQ(ParseJson(*text), object);
  object["nan"] = std::nan("");
  EXPECT_FALSE(OLVoiceChatManager::toUTF8String(object));
  // With NaN taken out again, the invalid UTF-8 below is the only thing left that can make the
  // conversion fail.
  object.removeMember("nan");
  object["bad"] = std::string("\xff\xfe");
  EXPECT_FALSE(OLVoiceChatManager::toUTF8String(object));
}

TEST(OLVoiceChatConnectConfigTest, MergeIsOneLevelDeepAndReplacesWhole) {
  OLVoiceChatConnectSettings settings;
  settings.apiKey = "k";
  settings.useInternalVAD = false;
  convjson::Value config = BuildVoiceChatConnectConfig(settings);
  convjson::Value params(convjson::objectValue);
  params["mode"] = "duplex";
  // With the internal detector off, the built configuration already holds this object with two
  // members. After the merge only this one may remain; "enable_external_vad_module" must be gone.
  params["voice_activity_detection_attributes"]["enable_vad_module"] = true;
  params["upstream"]["type"] = "AudioOnly";
  MergeVoiceChatRequestParameters(&config, params);
  EXPECT_EQ(config["mode"], "duplex");
  // The whole object replaced, not merged member by member.
  EXPECT_EQ(config["voice_activity_detection_attributes"],
            params["voice_activity_detection_attributes"]);
  EXPECT_EQ(config["upstream"]["type"], "AudioOnly");
  EXPECT_EQ(config["apikey"], "k");
  const convjson::Value before = config;
  // Parameters that are not an object are ignored, and the configuration stays exactly as it was.
  MergeVoiceChatRequestParameters(&config, convjson::Value("not an object"));
  EXPECT_EQ(config, before);
}

}  // namespace

// Presence and value are checked apart because they mean different things: a missing key leaves
// the choice to the engine, while an explicit false turns the levels off.
TEST(OLVoiceChatConnectConfigTest, SoundLevelsAreAskedOffOnlyWhenNobodyTakesThem) {
  OLVoiceChatConnectSettings settings;
  settings.apiKey = "k";
  // Default: the engine's own default (levels while listening) stands; nothing is written.
  EXPECT_FALSE(BuildVoiceChatConnectConfig(settings).isMember("sound_level_events"));
  settings.soundLevelEvents = false;
  EXPECT_EQ(BuildVoiceChatConnectConfig(settings)["sound_level_events"], false);
}
