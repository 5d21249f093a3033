/*
 * Pins down how ConvConfig turns a host's connect JSON into engine settings: defaults, accepted
 * ranges, refused values, and the audio modules that each conversation mode switches on or off.
 * Tests add members to a JSON that already holds the service keys, push it through one update
 * call, and read the outcome from getters, the nested qsp_config and collected log lines. Table
 * rows each get a new ConvConfig, because some settings survive from one update to the next. A few
 * tests reuse one object on purpose, to show what a second update keeps and what it resets. The
 * last test changes ids on one thread while another reads and copies the config.
 */
#include "convsdk/engine/conv_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "convsdk/utils/log.h"
#include "support/conv_log_collector.h"

namespace convsdk {
namespace {

using testing_support::ConvLogCollector;

// Only the address of this tag matters. It gives the configs a non-null owner whose printed form
// LogLinesCarryTheOwner can look for in the log.
int kOwnerTag = 0;
void* const kOwner = &kOwnerTag;

// Bare members without the outer braces, so that Conf can append more. An update whose JSON lacks
// apikey, app_id or workspace_id returns 54, so tests of other settings need these present.
const char kServiceKeys[] =
    R"("url":"wss://svc.example/ws","apikey":"sk-test-key","app_id":"app","workspace_id":"ws")";

// A connect JSON with valid service keys and the given engine members.
std::string Conf(const std::string& members = "") {
  // The comma is added only when there are members, so an empty argument still gives valid JSON.
  // With "mode":0 the text ends in "workspace_id":"ws","mode":0}.
  return std::string("{") + kServiceKeys + (members.empty() ? "" : "," + members) + "}";
}

// Passes no source config. Tests that need a source or a null text call UpdateConvConfig directly,
// since a std::string cannot stand for null.
int Update(ConvConfig* config, const std::string& json, bool new_id = false) {
  return config->UpdateConvConfig(nullptr, json.c_str(), new_id);
}

// Reads the object before any update, so these values come from the constructor alone. Other tests
// lean on them when they expect a refused value to leave 320, 2 or 2000 in place.
TEST(ConvConfigTest, ConstructorDefaults) {
  ConvConfig config(kOwner);
  EXPECT_EQ(config.GetConvMode(), kModeMixDuplex);
  EXPECT_EQ(config.GetConvChainMode(), kChainModeWebsocket);
  EXPECT_EQ(config.GetLogLevel(), 2);
  EXPECT_EQ(config.GetConvInitTimeout(), 4);
  EXPECT_EQ(config.GetConvRecvTimeout(), 2000);
  EXPECT_EQ(config.GetFrameLen(), 320);
  EXPECT_EQ(config.GetMicRingbufSize(), 512000);
  EXPECT_EQ(config.GetLogFileSize(), 50);
  EXPECT_EQ(config.GetLogFileCount(), 5);
  EXPECT_EQ(config.GetSaveWavSize(), 100);
  EXPECT_EQ(config.GetAecApplyScaleMs(), 1000);
  EXPECT_EQ(config.GetAecCallbackFrameMs(), 10);
  EXPECT_EQ(config.GetPingIntervalMs(), 0u);
  EXPECT_EQ(config.GetHeartBeatIntervalMs(), 50000u);
  EXPECT_EQ(config.GetChannelSelect(), 2);
  EXPECT_EQ(config.GetVadAsleepTailTimeout(), 2000);
  EXPECT_EQ(config.GetVadAwakeFrontTimeout(), 5000);
  // Null means that no list was ever given. An empty list from the host reads back as an object
  // instead, so the two cases stay distinct.
  EXPECT_TRUE(config.GetKwsWordList().isNull());
  EXPECT_TRUE(config.GetEnableAecModule());
  EXPECT_FALSE(config.GetEnableExternalAecModule());
  EXPECT_TRUE(config.GetEnableVadModule());
  EXPECT_FALSE(config.GetEnableExternalVadModule());
  EXPECT_FALSE(config.GetEnableKwsModule());
  EXPECT_FALSE(config.GetModeSettingFlag());
  // Three times the frame length of 320. RefFrameLength below shows the factor to be the
  // downstream sample rate over the upstream one.
  EXPECT_EQ(config.GetRefFrameLen(), 960);
  // Construction makes no id; it takes an update with new_id set to true to create one.
  EXPECT_EQ(config.GetLocalTaskId(), "");
}

// One way for a long text to reach the log. The action also checks, where a getter exists, that
// the stored value is still whole.
struct LongTextCase {
  const char* what;
  std::function<void(ConvConfig*, const std::string& big)> act;
};

// Ids from the service and a host's switch of megabytes are quoted cut in the info and warning
// lines (the host's log callback gets each line whole).
TEST(ConvConfigTest, LongTextsAreCutInLogLines) {
  // 2 << 20 is 2097152, the byte count that the cut marker in the log must state.
  const std::string big(2u << 20, 'x');
  const LongTextCase cases[] = {
      {"dialog id",
       [](ConvConfig* c, const std::string& t) {
         // Cutting applies to the log line only: the getter must return all 2097152 characters.
         c->SetDialogId(t);
         EXPECT_EQ(t, c->GetDialogId());
       }},
      {"session id",
       [](ConvConfig* c, const std::string& t) {
         c->SetSessionId(t);
         EXPECT_EQ(t, c->GetSessionId());
       }},
      {"module switch",
       [](ConvConfig* c, const std::string& t) {
         (void)Update(c, Conf(R"("enable_aec_module":")" + t + "\""));
       }},
  };
  for (const LongTextCase& c : cases) {
    SCOPED_TRACE(c.what);
    ConvConfig config(kOwner);
    testing_support::ConsoleAtLeast info(logsdk::LogLevelInfo);
    ConvLogCollector logs;
    c.act(&config, big);
    // The marker carries the length of the full text, not of the part shown, and must turn up
    // exactly once per case.
    EXPECT_EQ(1, logs.Count("\xE2\x80\xA6(2097152 bytes)"));
    // The limit is 1280 for a whole line, so a single uncut copy of the 2 MiB text would fail
    // here.
    EXPECT_LE(logs.Longest("IWE"), 1024u + 256u);
  }
}

TEST(ConvConfigTest, NoEngineKeysKeepsDefaultsAndWarns) {
  ConvConfig config(kOwner);
  ConvLogCollector logs;
  ASSERT_EQ(Update(&config, Conf()), 0);
  EXPECT_EQ(config.GetConvMode(), kModeMixDuplex);
  EXPECT_EQ(config.GetConvChainMode(), kChainModeWebsocket);
  EXPECT_EQ(config.GetLogLevel(), 2);
  // No workspace to put it in: no debug folder at all (never "/debug" at the root).
  EXPECT_EQ(config.GetDebugPath(), "");
  EXPECT_TRUE(logs.Contains("no chain_mode setting, use default 0."));
  EXPECT_TRUE(logs.Contains("no conv_mode setting, use default 1."));
  EXPECT_TRUE(logs.Contains("no workspace setting !!!"));
  // This has to be checked before the second config is updated: the same collector is still
  // running then, and that update does write this line.
  EXPECT_FALSE(logs.Contains("no debug_path setting, use default workspace/debug"));
  EXPECT_TRUE(logs.Contains("no log_level setting, use default kConvLogLevelInfo"));
  EXPECT_TRUE(logs.Contains("UpdateConvConfig done"));

  // With a workspace but no debug_path, the debug folder is the workspace plus "/debug", here
  // "/res/debug".
  ConvConfig with_workspace(kOwner);
  ASSERT_EQ(Update(&with_workspace, Conf(R"("workspace":"/res")")), 0);
  EXPECT_EQ(with_workspace.GetWorkspace(), "/res");
  EXPECT_EQ(with_workspace.GetDebugPath(), "/res/debug");
  EXPECT_TRUE(logs.Contains("no debug_path setting, use default workspace/debug"));
}

// Saving asked for without any folder to save to: nothing is saved, and one warning says so.
TEST(ConvConfigTest, SavingWithoutWorkspaceOrDebugPathSavesNothing) {
  ConvConfig config(kOwner);
  ConvLogCollector logs;
  ASSERT_EQ(Update(&config, Conf(R"("save_log":true,"save_wav":true)")), 0);
  EXPECT_EQ(config.GetDebugPath(), "");
  EXPECT_FALSE(config.GetEnableSaveLogs());
  EXPECT_FALSE(config.GetEnableSaveWaves());
  // Both switches were asked for, yet the count is one: the warning covers the pair.
  EXPECT_EQ(1, logs.Count("The debug path is empty, take save_wav and save_log to false."));
  // Without saving asked for there is nothing to warn about.
  ConvConfig quiet(kOwner);
  // The first collector already holds the warning from the config above, so the quiet case needs
  // one of its own.
  ConvLogCollector quiet_logs;
  ASSERT_EQ(Update(&quiet, Conf()), 0);
  EXPECT_EQ(0, quiet_logs.Count("The debug path is empty"));
}

// The waits a host can be stuck in have an upper limit: beyond it the default holds, with
// one warning; within it the value is taken.
TEST(ConvConfigTest, TimeoutsOutsideTheirRangeKeepTheDefault) {
  // The expected init timeout is in seconds and the receive timeout in milliseconds, as the field
  // suffixes say.
  struct Case {
    const char* member;
    int init_s;
    int recv_ms;
    int warnings;
  };
  // Zero is within both ranges, and so are 60000 ms and 60 s; -5, 90000 ms and 3600 s are not.
  // Each row sets one timeout and expects the other at its default, which would expose a mix-up of
  // the two keys.
  const Case cases[] = {
      {R"("recv_timeout":90000)", ConvConfig::kDefaultInitTimeoutS, ConvConfig::kDefaultRecvTimeoutMs, 1},
      {R"("recv_timeout":-5)", ConvConfig::kDefaultInitTimeoutS, ConvConfig::kDefaultRecvTimeoutMs, 1},
      {R"("recv_timeout":60000)", ConvConfig::kDefaultInitTimeoutS, 60000, 0},
      {R"("recv_timeout":0)", ConvConfig::kDefaultInitTimeoutS, 0, 0},
      {R"("init_timeout":3600)", ConvConfig::kDefaultInitTimeoutS, ConvConfig::kDefaultRecvTimeoutMs, 1},
      {R"("init_timeout":60)", 60, ConvConfig::kDefaultRecvTimeoutMs, 0},
      {R"("init_timeout":0)", 0, ConvConfig::kDefaultRecvTimeoutMs, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ConvConfig config(kOwner);
    ConvLogCollector logs;
    ASSERT_EQ(Update(&config, Conf(c.member)), 0);
    EXPECT_EQ(c.init_s, config.GetConvInitTimeout());
    EXPECT_EQ(c.recv_ms, config.GetConvRecvTimeout());
    EXPECT_EQ(c.warnings, logs.Count("is outside"));
  }
}

// A number setting given as something else is not taken, and the host hears why: one warning
// naming the key. A whole number, a double holding one, and null (not given) say nothing.
TEST(ConvConfigTest, NumberSettingsOfAnotherKindAreWarnedAndNotTaken) {
  // The key is kept apart from the JSON member because the warning must name the inner key, not
  // the attributes object around it.
  struct Case {
    const char* member;
    const char* key;
    int warnings;
  };
  // 1e12 is a whole number but does not fit the int range named in the warning, while 2.5 fits and
  // is not whole. 20000.0 passes because the double holds a whole number, and null counts as not
  // given.
  const Case cases[] = {
      {R"("key_words_spotting_attributes":{"vad_awake_front_timeout":1e12})",
       "vad_awake_front_timeout", 1},
      {R"("key_words_spotting_attributes":{"vad_awake_front_timeout":"5000"})",
       "vad_awake_front_timeout", 1},
      {R"("key_words_spotting_attributes":{"vad_asleep_tail_timeout":2.5})",
       "vad_asleep_tail_timeout", 1},
      {R"("recv_timeout":"30000")", "recv_timeout", 1},
      {R"("ping_interval_ms":true)", "ping_interval_ms", 1},
      {R"("inbound_frame_len":[320])", "inbound_frame_len", 1},
      {R"("channel_select":"1")", "channel_select", 1},
      {R"("key_words_spotting_attributes":{"vad_awake_front_timeout":7000})",
       "vad_awake_front_timeout", 0},
      {R"("recv_timeout":20000.0)", "recv_timeout", 0},
      {R"("recv_timeout":null)", "recv_timeout", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    ConvConfig config(kOwner);
    // The values are noted before the update, so the check for "unchanged" does not repeat the
    // constructor's numbers.
    const int front = config.GetVadAwakeFrontTimeout();
    const int tail = config.GetVadAsleepTailTimeout();
    const uint64_t ping = config.GetPingIntervalMs();
    const int frame = config.GetFrameLen();
    const int channel = config.GetChannelSelect();
    ConvLogCollector logs;
    ASSERT_EQ(Update(&config, Conf(c.member)), 0);
    EXPECT_EQ(c.warnings,
              logs.Count(std::string(c.key) + " is not a whole number within -2147483648..2147483647"));
    // Rows without a warning may have changed a setting: 7000 replaces the front timeout, so
    // comparing it with the noted value would fail.
    if (c.warnings == 0) continue;
    // Refused values leave the setting as it was.
    EXPECT_EQ(front, config.GetVadAwakeFrontTimeout());
    EXPECT_EQ(tail, config.GetVadAsleepTailTimeout());
    EXPECT_EQ(ping, config.GetPingIntervalMs());
    EXPECT_EQ(frame, config.GetFrameLen());
    EXPECT_EQ(channel, config.GetChannelSelect());
    // Compared with the class constant because recv_timeout goes back to its default on every
    // parse that does not give a usable value.
    EXPECT_EQ(ConvConfig::kDefaultRecvTimeoutMs, config.GetConvRecvTimeout());
  }
}

TEST(ConvConfigTest, ModeWordsAndNumbers) {
  // The value is raw JSON, so words bring their own quotes and numbers do not. The flag tells
  // whether a recognised word set the mode; result is the update's return code.
  struct Case {
    const char* value;
    int mode;
    bool flag;
    int result;
  };
  // Words match in any letter case and have aliases, such as tap2talk and tap_to_talk for 0.
  // Numbers set the mode without raising the flag. With 7 or -1 the update returns 13, yet the
  // getter still reports that number, so a caller has to look at the return code.
  const Case cases[] = {
      {R"("KWS_Duplex")", 3, true, 0},
      {R"("mix_kws_duplex")", 3, true, 0},
      {R"("tap2talk")", 0, true, 0},
      {R"("Tap_To_Talk")", 0, true, 0},
      {R"("duplex")", 1, true, 0},
      {R"("MIX_DUPLEX")", 1, true, 0},
      {R"("push2talk")", 2, true, 0},
      {R"("push_to_talk")", 2, true, 0},
      {"3", 3, false, 0},
      {"0", 0, false, 0},
      {R"("talk")", 1, false, 0},
      {"true", 1, false, 0},
      {"7", 7, false, 13},
      {"-1", -1, false, 13},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(std::string("\"mode\":") + c.value)), c.result) << c.value;
    EXPECT_EQ(config.GetConvMode(), c.mode) << c.value;
    EXPECT_EQ(config.GetModeSettingFlag(), c.flag) << c.value;
  }
  // An integer leaves the flag as an earlier word set it; a bad word clears it.
  ConvConfig config(kOwner);
  ASSERT_EQ(Update(&config, Conf(R"("mode":"push2talk")")), 0);
  ASSERT_EQ(Update(&config, Conf(R"("mode":0)")), 0);
  EXPECT_TRUE(config.GetModeSettingFlag());
  ConvLogCollector logs;
  ASSERT_EQ(Update(&config, Conf(R"("mode":"nope")")), 0);
  EXPECT_FALSE(config.GetModeSettingFlag());
  EXPECT_EQ(config.GetConvMode(), 0);
  EXPECT_TRUE(logs.Contains("invalid conv_mode nope, use default kModeMixDuplex."));
}

TEST(ConvConfigTest, ChainAndLogLevel) {
  struct Case {
    const char* members;
    int chain;
    int log_level;
  };
  // Level words match in any letter case and map to 0 through 5 in the order verbose, debug, info,
  // warn, error, none. An unknown chain word gives 0, while the chain number 5 is stored as given
  // and the update still returns 0, unlike a mode of 7.
  const Case cases[] = {
      {R"("chain_mode":"RTC")", 1, 2},
      {R"("chain_mode":"WebSocket","log_level":"Warn")", 0, 3},
      {R"("chain_mode":"ws","log_level":"warning")", 0, 3},
      {R"("chain_mode":"carrier-pigeon","log_level":"loud")", 0, 2},
      {R"("chain_mode":5,"log_level":0)", 5, 0},
      {R"("chain_mode":true,"log_level":"NONE")", 0, 5},
      {R"("log_level":"Verbose")", 0, 0},
      {R"("log_level":"debug")", 0, 1},
      {R"("log_level":"ERROR")", 0, 4},
      {R"("log_level":"info")", 0, 2},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetConvChainMode(), c.chain) << c.members;
    EXPECT_EQ(config.GetLogLevel(), c.log_level) << c.members;
  }
  // A bad word keeps the previous level, not the default.
  ConvConfig config(kOwner);
  ASSERT_EQ(Update(&config, Conf(R"("log_level":"error")")), 0);
  ASSERT_EQ(Update(&config, Conf(R"("log_level":"loud")")), 0);
  EXPECT_EQ(config.GetLogLevel(), 4);
}

// log_level alone sets the engine's level: a key of another name changes nothing.
TEST(ConvConfigTest, LogLevelIsTheOneLevelKey) {
  const struct {
    const char* members;
    int log_level;
  } cases[] = {
      {R"("log_level":"debug")", 1},
      {R"("log_level":"debug","console_log_level":"info")", 1},
      {R"("log_level":"warn","console_log_level":"Verbose")", 3},
      {R"("console_log_level":"debug")", 2},
  };
  for (const auto& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetLogLevel(), c.log_level) << c.members;
    // The copy is checked as well, so that the level cannot be lost when a config is handed on by
    // copying.
    EXPECT_EQ(ConvConfig(config).GetLogLevel(), c.log_level) << c.members;
  }
}

TEST(ConvConfigTest, PathsAndSavingFlags) {
  struct Case {
    const char* members;
    const char* debug_path;
    bool save_log;
    bool save_wav;
  };
  // A debug_path from the host wins over the one derived from the workspace. The saving switches
  // take a JSON boolean or the words true and false in any letter case; the number 1 and the word
  // "maybe" leave them off. In the third row both are asked for, but the empty path turns them off
  // again.
  const Case cases[] = {
      {R"("workspace":"/w","debug_path":"/d","save_log":true,"save_wav":"TRUE")", "/d", true, true},
      {R"("debug_path":"/d","save_log":"false","save_wav":"maybe")", "/d", false, false},
      {R"("debug_path":"","save_log":true,"save_wav":true)", "", false, false},
      {R"("workspace":"/w","save_log":1)", "/w/debug", false, false},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    // A collector for each row keeps one row's warning from satisfying the check of another.
    ConvLogCollector logs;
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetDebugPath(), c.debug_path) << c.members;
    EXPECT_EQ(config.GetEnableSaveLogs(), c.save_log) << c.members;
    EXPECT_EQ(config.GetEnableSaveWaves(), c.save_wav) << c.members;
    if (std::string(c.debug_path).empty()) {
      EXPECT_TRUE(logs.Contains("The debug path is empty, take save_wav and save_log to false."));
    }
  }
}

TEST(ConvConfigTest, IntegerKeysFallBackOnEveryParse) {
  ConvConfig config(kOwner);
  // Each value differs from its default, so the second update below shows clearly which settings
  // are reset and which stay.
  ASSERT_EQ(Update(&config, Conf(R"("log_file_size":10,"log_file_count":2,"audio_save_size":7,)"
                                 R"("init_timeout":9,"recv_timeout":300,"aec_apply_scale":20,)"
                                 R"("aec_callback_frame_ms":16,"inbound_frame_len":640,)"
                                 R"("ping_interval_ms":2000,"heart_beat_interval_ms":20000)")),
            0);
  EXPECT_EQ(config.GetLogFileSize(), 10);
  EXPECT_EQ(config.GetLogFileCount(), 2);
  EXPECT_EQ(config.GetSaveWavSize(), 7);
  EXPECT_EQ(config.GetConvInitTimeout(), 9);
  EXPECT_EQ(config.GetConvRecvTimeout(), 300);
  EXPECT_EQ(config.GetAecApplyScaleMs(), 20);
  EXPECT_EQ(config.GetAecCallbackFrameMs(), 16);
  EXPECT_EQ(config.GetFrameLen(), 640);
  EXPECT_EQ(config.GetPingIntervalMs(), 2000u);
  EXPECT_EQ(config.GetHeartBeatIntervalMs(), 20000u);

  // Absent or mistyped: the class defaults come back; frame length and intervals stay.
  ASSERT_EQ(Update(&config, Conf(R"("log_file_size":"10","init_timeout":1.5,"recv_timeout":null)")),
            0);
  EXPECT_EQ(config.GetLogFileSize(), 50);
  EXPECT_EQ(config.GetLogFileCount(), 5);
  EXPECT_EQ(config.GetSaveWavSize(), 100);
  EXPECT_EQ(config.GetConvInitTimeout(), 4);
  EXPECT_EQ(config.GetConvRecvTimeout(), 2000);
  EXPECT_EQ(config.GetAecApplyScaleMs(), 1000);
  EXPECT_EQ(config.GetAecCallbackFrameMs(), 10);
  // These three survive an update that does not mention them. A host that wants the starting
  // values back has to send them, unlike the seven settings above.
  EXPECT_EQ(config.GetFrameLen(), 640);
  EXPECT_EQ(config.GetPingIntervalMs(), 2000u);
  EXPECT_EQ(config.GetHeartBeatIntervalMs(), 20000u);
}

TEST(ConvConfigTest, UnsafeSizesAreRefused) {
  struct Case {
    const char* members;
    int frame_len;
    uint64_t ping;
    int channel;
  };
  // A refused size is no error: the update returns 0 and the old value stays. A frame length of
  // 160000 is taken but 2000000000 is not. The ping interval is unsigned, so a converted -1 would
  // become a wait of about 1.8e19 ms. For channel_select, 0 is a real choice and must not be read
  // as "not given".
  const Case cases[] = {
      {R"("inbound_frame_len":0)", 320, 0, 2},
      {R"("inbound_frame_len":-320)", 320, 0, 2},
      {R"("inbound_frame_len":2000000000)", 320, 0, 2},
      {R"("inbound_frame_len":160000)", 160000, 0, 2},
      {R"("ping_interval_ms":-1)", 320, 0, 2},
      {R"("channel_select":3)", 320, 0, 2},
      {R"("channel_select":-1)", 320, 0, 2},
      {R"("channel_select":"0")", 320, 0, 2},
      {R"("channel_select":0)", 320, 0, 0},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetFrameLen(), c.frame_len) << c.members;
    EXPECT_EQ(config.GetPingIntervalMs(), c.ping) << c.members;
    EXPECT_EQ(config.GetChannelSelect(), c.channel) << c.members;
  }
}

TEST(ConvConfigTest, ServiceFailureStopsBeforeTheModuleStrategies) {
  ConvConfig config(kOwner);
  ConvLogCollector logs;
  // The service keys are missing, so the update fails with 54, but the engine keys are parsed
  // earlier and are not rolled back. After a failure the config holds the new mode, workspace and
  // log level next to the old module switches.
  EXPECT_EQ(Update(&config, R"({"mode":"push2talk","workspace":"/w","log_level":"error"})"), 54);
  EXPECT_TRUE(logs.Contains("Update QspConfig failed:54."));
  EXPECT_EQ(config.GetConvMode(), kModePushToTalk);
  EXPECT_EQ(config.GetWorkspace(), "/w");
  EXPECT_EQ(config.GetLogLevel(), 4);
  // Push-to-talk would have turned echo cancelling off.
  EXPECT_TRUE(config.GetEnableAecModule());
  // A completed push-to-talk update gives channel 1, as EchoCancellingDecisions shows, so 2 is
  // further proof that the strategies did not run.
  EXPECT_EQ(config.GetChannelSelect(), 2);

  // Each text leaves out one key: first apikey, then app_id, then workspace_id. Any one of them
  // missing is enough for 54.
  for (const char* json : {R"({"url":"wss://x","app_id":"a","workspace_id":"w"})",
                           R"({"url":"wss://x","apikey":"k","workspace_id":"w"})",
                           R"({"url":"wss://x","apikey":"k","app_id":"a"})"}) {
    ConvConfig c(kOwner);
    EXPECT_EQ(Update(&c, json), 54) << json;
  }
}

// Expected state after the mode's strategy has run, which can differ from what the host asked for.
struct AecCase {
  const char* members;
  bool aec;
  bool external;
  int channel;
};

TEST(ConvConfigTest, EchoCancellingDecisions) {
  // Outside push-to-talk the engine's canceller is on unless switched off, and switching it off
  // turns the external one on without being asked. A value that is neither a boolean nor true or
  // false as a word is ignored. Keys inside the attributes object beat the same keys at the top
  // level, but when that member is no object, as with "off", the top level counts. Push-to-talk
  // turns both cancellers off whatever the host says.
  const AecCase cases[] = {
      {R"("mode":"tap2talk")", true, false, 2},
      {R"("mode":"tap2talk","enable_external_aec_module":true)", true, true, 2},
      {R"("mode":"tap2talk","enable_aec_module":false)", false, true, 1},
      {R"("mode":"duplex","enable_aec_module":"FALSE")", false, true, 1},
      {R"("mode":"duplex","enable_aec_module":"nope")", true, false, 2},
      {R"("mode":"duplex","enable_aec_module":0)", true, false, 2},
      {R"("mode":"duplex","acoustic_echo_cancelling_attributes":{"enable_aec_module":false},)"
       R"("enable_aec_module":true)",
       false, true, 1},
      {R"("mode":"duplex","acoustic_echo_cancelling_attributes":{"enable_external_aec_module":true},)"
       R"("enable_external_aec_module":false)",
       true, true, 2},
      {R"("mode":"duplex","acoustic_echo_cancelling_attributes":"off","enable_aec_module":false)",
       false, true, 1},
      {R"("mode":"duplex","channel_select":0,"enable_aec_module":false)", false, true, 0},
      {R"("mode":"push2talk","enable_aec_module":true,"enable_external_aec_module":true)", false,
       false, 1},
      {R"("mode":"kws_duplex")", true, false, 2},
      {R"("mode":"kws_duplex","enable_aec_module":false)", false, true, 1},
      {R"("mode":"kws_duplex","enable_external_aec_module":true)", true, true, 2},
  };
  for (const AecCase& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetEnableAecModule(), c.aec) << c.members;
    EXPECT_EQ(config.GetEnableExternalAecModule(), c.external) << c.members;
    // The channel drops from 2 to 1 when the engine's canceller ends up off, unless the host chose
    // one: with channel_select 0 and enable_aec_module false it stays 0.
    EXPECT_EQ(config.GetChannelSelect(), c.channel) << c.members;
  }
}

// The first two results are engine switches; the last two are read from qsp_config, because the
// strategy also decides what is requested of the service.
struct VadCase {
  const char* members;
  bool vad;
  bool external;
  bool server_vad_start;
  bool voice_detection;
};

TEST(ConvConfigTest, VoiceDetectionDecisions) {
  // Server-side start detection comes on in just those rows where both local detectors end up off.
  // Switching off only the engine's detector turns the external one on, so duplex with
  // enable_vad_module false expects false, true, false. An explicit false for the external one is
  // respected, and then the server takes over. Push-to-talk turns both local detectors off even
  // when both were asked for.
  const VadCase cases[] = {
      {R"("mode":"tap2talk")", true, false, false, true},
      {R"("mode":"tap2talk","enable_vad_module":false,"enable_external_vad_module":false)", false,
       false, true, true},
      {R"("mode":"tap2talk","voice_activity_detection_attributes":{"enable_vad_module":false,)"
       R"("enable_external_vad_module":"false"}})",
       false, false, true, true},
      {R"("mode":"duplex","enable_vad_module":false)", false, true, false, true},
      {R"("mode":"duplex","enable_vad_module":true,"enable_external_vad_module":true)", true, true,
       false, true},
      {R"("mode":"duplex","enable_vad_module":"maybe")", true, false, false, true},
      {R"("mode":"push2talk","enable_vad_module":true,"enable_external_vad_module":true)", false,
       false, true, true},
      // The host's own switch wins at the end.
      {R"("mode":"tap2talk","enable_vad_module":false,"enable_external_vad_module":false,)"
       R"("voice_detection_enabled":false)",
       false, false, true, false},
  };
  for (const VadCase& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetEnableVadModule(), c.vad) << c.members;
    EXPECT_EQ(config.GetEnableExternalVadModule(), c.external) << c.members;
    EXPECT_EQ(config.qsp_config.GetEnableServerVadStart(), c.server_vad_start) << c.members;
    EXPECT_EQ(config.qsp_config.GetEnableVoiceDetection(), c.voice_detection) << c.members;
  }
}

TEST(ConvConfigTest, KeywordDecisionsAndParameters) {
  struct Case {
    const char* members;
    bool kws;
    bool external;
  };
  // Only kws_duplex lets keyword spotting run; duplex and tap2talk end with both switches off even
  // when they were set to true. Within kws_duplex, turning the engine's module off turns the
  // external one on, while asking for the external one leaves the engine's on too.
  const Case cases[] = {
      {R"("mode":"kws_duplex")", true, false},
      {R"("mode":"kws_duplex","key_words_spotting_attributes":{"enable_kws_module":true}})", true,
       false},
      {R"("mode":"kws_duplex","key_words_spotting_attributes":{"enable_kws_module":false}})", false,
       true},
      {R"("mode":"kws_duplex","enable_kws_module":"false")", false, true},
      {R"("mode":"kws_duplex","enable_external_kws_module":true)", true, true},
      {R"("mode":"duplex","enable_kws_module":true,"enable_external_kws_module":true)", false,
       false},
      {R"("mode":"tap2talk","enable_kws_module":true)", false, false},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetEnableKwsModule(), c.kws) << c.members;
    EXPECT_EQ(config.GetEnableExternalKwsModule(), c.external) << c.members;
  }

  // No mode is given, so this config stays in plain duplex, where spotting is off. The parameters
  // are stored all the same.
  ConvConfig config(kOwner);
  ASSERT_EQ(
      Update(&config, Conf(R"("key_words_spotting_attributes":{"vad_asleep_tail_timeout":800,)"
                           R"("vad_awake_front_timeout":3000,"independent_kws_mode":true,)"
                           R"("word_list":[{"name":"hi"}]})")),
      0);
  EXPECT_EQ(config.GetVadAsleepTailTimeout(), 800);
  EXPECT_EQ(config.GetVadAwakeFrontTimeout(), 3000);
  EXPECT_TRUE(config.GetEnableIndependentKwsMode());
  const convjson::Value list = config.GetKwsWordList();
  // The getter returns an object with the array under "word_list", not the bare array. The type
  // checks are assertions so that the indexing below never runs on another kind of value.
  ASSERT_TRUE(list.isObject());
  ASSERT_TRUE(list["word_list"].isArray());
  EXPECT_EQ(list["word_list"][0]["name"].asString(), "hi");

  ConvConfig empty_list(kOwner);
  ASSERT_EQ(Update(&empty_list, Conf(R"("key_words_spotting_attributes":{"word_list":[]})")), 0);
  ASSERT_TRUE(empty_list.GetKwsWordList().isObject());
  EXPECT_EQ(empty_list.GetKwsWordList()["word_list"].size(), 0u);

  ConvConfig bad(kOwner);
  ConvLogCollector logs;
  // A list that is not an array fails the whole update with 54, the same code as for missing
  // service keys; the log line tells the two apart.
  EXPECT_EQ(Update(&bad, Conf(R"("key_words_spotting_attributes":{"word_list":{"a":1}})")), 54);
  EXPECT_TRUE(logs.Contains("word_list of KWS is invalid!"));
  EXPECT_EQ(Update(&bad, Conf(R"("key_words_spotting_attributes":{"word_list":"hi"})")), 54);

  // Outside the attributes object these keys are not read.
  ConvConfig top(kOwner);
  // At the top level these keys are passed over rather than refused, so the update still returns
  // 0.
  ASSERT_EQ(Update(&top, Conf(R"("word_list":[1],"vad_awake_front_timeout":1,)"
                              R"("vad_asleep_tail_timeout":1,"independent_kws_mode":true)")),
            0);
  EXPECT_TRUE(top.GetKwsWordList().isNull());
  EXPECT_EQ(top.GetVadAwakeFrontTimeout(), 5000);
  EXPECT_EQ(top.GetVadAsleepTailTimeout(), 2000);
  EXPECT_FALSE(top.GetEnableIndependentKwsMode());
}

TEST(ConvConfigTest, ContinuousBidirectionalDataInDuplexModes) {
  struct Case {
    const char* members;
    bool continuous;
    const char* format;
  };
  // Two conditions must both hold: a duplex mode, plain or with keywords, and server-side start
  // detection. Only then is the format "opus" rewritten to "raw-opus", and only on an exact match,
  // so "OPUS" and "opu" stay as they are. In the last row nobody asks for server detection by
  // name; it follows from both local detectors being off.
  const Case cases[] = {
      {R"("mode":"duplex","upstream":{"audio_format":"opus","enable_server_vad_start":true})", true,
       "raw-opus"},
      {R"("mode":"kws_duplex","upstream":{"audio_format":"opus","enable_server_vad_start":true})",
       true, "raw-opus"},
      {R"("mode":"duplex","upstream":{"audio_format":"OPUS","enable_server_vad_start":true})", true,
       "OPUS"},
      {R"("mode":"duplex","upstream":{"audio_format":"opu","enable_server_vad_start":true})", true,
       "opu"},
      {R"("mode":"duplex","upstream":{"audio_format":"opus"})", false, "opus"},
      {R"("mode":"tap2talk","upstream":{"audio_format":"opus","enable_server_vad_start":true})",
       false, "opus"},
      {R"("mode":"duplex","upstream":{"audio_format":"opus"},"enable_vad_module":false,)"
       R"("enable_external_vad_module":false)",
       true, "raw-opus"},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    EXPECT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.qsp_config.GetEnableContinuousBidirectionalData(), c.continuous) << c.members;
    EXPECT_EQ(config.qsp_config.GetFormat(), c.format) << c.members;
  }
  // The host's forced switch is applied again after the voice detection strategy.
  ConvConfig config(kOwner);
  // With the local detectors at their defaults the strategy leaves server start detection off, so
  // the true result below depends on the host's value being applied after it.
  ConvLogCollector logs;
  ASSERT_EQ(Update(&config, Conf(R"("mode":"duplex","upstream":{"enable_server_vad_start":true})")),
            0);
  EXPECT_TRUE(config.qsp_config.GetEnableServerVadStart());
  EXPECT_TRUE(logs.Contains("Force to enable server VoiceDetectionStart."));
  EXPECT_TRUE(config.qsp_config.GetExtendParams("upstream")["enable_server_vad_start"].asBool());
}

TEST(ConvConfigTest, TextThatIsNoJsonObject) {
  // Covers broken text, empty text and cut-off text, but also "[]" and "123", which are valid JSON
  // without being objects. All are handled alike: a log line, a return of 0, and settings left as
  // they were.
  for (const char* text : {"not json", "", "[]", "123", "{\"mode\":"}) {
    ConvConfig config(kOwner);
    // Push-to-talk turns echo cancelling off, which is not the default, so the checks below can
    // tell kept settings from reset ones.
    ASSERT_EQ(Update(&config, Conf(R"("mode":"push2talk","workspace":"/w")")), 0);
    const std::string id = config.GetLocalTaskId();
    ConvLogCollector logs;
    EXPECT_EQ(Update(&config, text, true), 0) << text;
    EXPECT_TRUE(logs.Contains("wrong json format")) << text;
    EXPECT_EQ(config.GetConvMode(), kModePushToTalk);
    EXPECT_EQ(config.GetWorkspace(), "/w");
    EXPECT_FALSE(config.GetEnableAecModule());
    // The request for a new id is honoured although the text was unusable.
    EXPECT_NE(config.GetLocalTaskId(), id);
  }
}

TEST(ConvConfigTest, NullTextOnlyRenewsTheLocalTaskId) {
  ConvConfig config(kOwner);
  // Turning both local detectors off in duplex brings on server start detection, and with it
  // continuous data and "raw-opus". These derived values are what the null update must leave
  // alone.
  ASSERT_EQ(Update(&config,
                   Conf(R"("mode":"duplex","upstream":{"audio_format":"opus"},)"
                        R"("enable_vad_module":false,"enable_external_vad_module":false)"),
                   true),
            0);
  ASSERT_TRUE(config.qsp_config.GetEnableServerVadStart());
  ASSERT_TRUE(config.qsp_config.GetEnableContinuousBidirectionalData());
  const std::string first = config.GetLocalTaskId();
  // The id is 32 lower-case hex digits without separators.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const bool continuous = config.qsp_config.GetEnableContinuousBidirectionalData();
  const std::string format = config.qsp_config.GetFormat();
  // Change a switch by hand: a null text must not re-derive it.
  config.qsp_config.SetEnableServerVadStart(false);

  EXPECT_EQ(config.UpdateConvConfig(nullptr, nullptr, true), 0);
  EXPECT_NE(config.GetLocalTaskId(), first);
  EXPECT_EQ(config.GetLocalTaskId().size(), 32u);
  EXPECT_FALSE(config.qsp_config.GetEnableServerVadStart());
  // Continuous data stays on although the switch it was derived from is now off, which shows that
  // the null text runs no strategy.
  EXPECT_EQ(config.qsp_config.GetEnableContinuousBidirectionalData(), continuous);
  EXPECT_EQ(config.qsp_config.GetFormat(), format);

  const std::string second = config.GetLocalTaskId();
  EXPECT_EQ(config.UpdateConvConfig(nullptr, nullptr, false), 0);
  EXPECT_EQ(config.GetLocalTaskId(), second);
}

TEST(ConvConfigTest, SourceLendsItsWorkspace) {
  ConvConfig source(kOwner);
  ASSERT_EQ(Update(&source, Conf(R"("workspace":"/src")")), 0);
  ConvConfig target(kOwner);
  // The workspace is taken from the source even though there is no JSON to parse.
  EXPECT_EQ(target.UpdateConvConfig(&source, nullptr, false), 0);
  EXPECT_EQ(target.GetWorkspace(), "/src");
  ConvConfig empty(kOwner);
  // A source without a workspace must not wipe the one already held.
  EXPECT_EQ(target.UpdateConvConfig(&empty, nullptr, false), 0);
  EXPECT_EQ(target.GetWorkspace(), "/src");
}

TEST(ConvConfigTest, RefFrameLength) {
  struct Case {
    const char* members;
    int expected;
  };
  // The result is frame length times downstream rate over upstream rate: 320 * 24000 / 16000 =
  // 480, and 320 * 48000 / 8000 = 1920. Rates of zero or below do not take effect, which also
  // keeps the divisor from being zero. In the last row 160000 * 2147483647 is far beyond an int,
  // and the result is held at INT_MAX instead of wrapping.
  const Case cases[] = {
      {"", 960},
      {R"("upstream":{"sample_rate":16000},"downstream":{"sample_rate":24000})", 480},
      {R"("upstream":{"sample_rate":8000},"downstream":{"sample_rate":48000})", 1920},
      {R"("upstream":{"sample_rate":0},"downstream":{"sample_rate":-5})", 960},
      {R"("inbound_frame_len":160000,"upstream":{"sample_rate":1},)"
       R"("downstream":{"sample_rate":2147483647})",
       INT_MAX},
  };
  for (const Case& c : cases) {
    ConvConfig config(kOwner);
    ASSERT_EQ(Update(&config, Conf(c.members)), 0) << c.members;
    EXPECT_EQ(config.GetRefFrameLen(), c.expected) << c.members;
  }
}

TEST(ConvConfigTest, ModeStrings) {
  ConvConfig config(kOwner);
  // Without an argument the current mode is named; -1 does the same, as the last check shows.
  // Other numbers are looked up directly and do not change the mode.
  EXPECT_EQ(config.GetConvModeString(), "duplex");
  EXPECT_EQ(config.GetConvModeString(0), "tap2talk");
  EXPECT_EQ(config.GetConvModeString(2), "push2talk");
  EXPECT_EQ(config.GetConvModeString(3), "kws_duplex");
  EXPECT_EQ(config.GetConvModeString(4), "unknown");
  ASSERT_EQ(Update(&config, Conf(R"("mode":"kws_duplex")")), 0);
  EXPECT_EQ(config.GetConvModeString(-1), "kws_duplex");
}

TEST(ConvConfigTest, IdsAndCopies) {
  ConvConfig config(kOwner);
  ConvLogCollector logs;
  config.SetDialogId("d-1");
  config.SetSessionId("s-1");
  EXPECT_EQ(config.GetDialogId(), "d-1");
  EXPECT_EQ(config.GetSessionId(), "s-1");
  EXPECT_TRUE(logs.Contains("Update current dialog_id: d-1"));
  EXPECT_TRUE(logs.Contains("Update current session_id: s-1"));

  // Uses settings that differ from the defaults, among them values derived by the mode's strategy,
  // so a member left out of copying shows up below.
  ASSERT_EQ(Update(&config,
                   Conf(R"("mode":"push2talk","workspace":"/w","save_log":true,)"
                        R"("debug_path":"/d","key_words_spotting_attributes":{"word_list":[]},)"
                        R"("qsp_params":{"model":"m"})"),
                   true),
            0);
  ConvConfig copy(config);
  // Built with another owner and no settings, so whatever it reports later came through the
  // assignment.
  ConvConfig assigned(nullptr);
  assigned = config;
  // Copying an object onto itself must leave its content intact; the loop below checks it after
  // this call.
  assigned.CopyFrom(assigned);
  for (const ConvConfig* c : {&copy, &assigned}) {
    EXPECT_EQ(c->GetConvMode(), kModePushToTalk);
    EXPECT_EQ(c->GetWorkspace(), "/w");
    EXPECT_EQ(c->GetDebugPath(), "/d");
    EXPECT_TRUE(c->GetEnableSaveLogs());
    EXPECT_FALSE(c->GetEnableAecModule());
    // Channel 1 was derived by push-to-talk in the original. The copies were never updated
    // themselves, so the derived state has to travel with them.
    EXPECT_EQ(c->GetChannelSelect(), 1);
    EXPECT_EQ(c->GetDialogId(), "d-1");
    EXPECT_EQ(c->GetSessionId(), "s-1");
    EXPECT_EQ(c->GetLocalTaskId(), config.GetLocalTaskId());
    EXPECT_TRUE(c->GetKwsWordList().isObject());
    EXPECT_EQ(c->qsp_config.GetExtendParams("model").asString(), "m");
    EXPECT_EQ(c->qsp_config.GetApiKey(), "sk-test-key");
  }
}

TEST(ConvConfigTest, LogLinesCarryTheOwner) {
  ConvConfig config(kOwner);
  ConvLogCollector logs;
  ASSERT_EQ(Update(&config, Conf(R"("mode":"duplex")")), 0);
  char owner[32];
  // The expected text uses the %p form in square brackets, so the log prefix has to print the
  // pointer in the same way.
  snprintf(owner, sizeof(owner), "[%p]", kOwner);
  int with_owner = 0;
  for (const std::string& line : logs.Lines()) {
    if (line.find("ConvConfig:") == std::string::npos) continue;
    // Lines about continuous data are exempt from carrying the owner. The search text must match
    // the message letter for letter, including its spelling.
    EXPECT_TRUE(line.find(owner) != std::string::npos ||
                line.find("continuous bidrectional") != std::string::npos)
        << line;
    ++with_owner;
  }
  // Without this the loop would pass even if no ConvConfig line had been collected at all.
  EXPECT_GT(with_owner, 5);
}

TEST(ConvConfigTest, IdsMayChangeWhileOthersRead) {
  ConvConfig config(kOwner);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string d = config.GetDialogId();
      // The session and local task ids are read only to overlap with the writers; their values are
      // not checked.
      const std::string s = config.GetSessionId();
      const std::string l = config.GetLocalTaskId();
      // A read may see the time before the first write or either of the two ids, but never a
      // mixture of them.
      EXPECT_TRUE(d.empty() || d == "dialog-a" || d == "dialog-b");
      // Copying reads the ids as well, so it has to stand up to the concurrent setters just like
      // the getters.
      const ConvConfig copy(config);
      EXPECT_EQ(copy.GetConvMode(), kModeMixDuplex);
      (void)s;
      (void)l;
    }
  });
  for (int i = 0; i < 300; ++i) {
    config.SetDialogId(i % 2 ? "dialog-a" : "dialog-b");
    config.SetSessionId(i % 2 ? "session-a" : "session-b");
    // Runs for i = 0, 50, 100, 150, 200 and 250, so the local task id is replaced six times under
    // the reader. The null text leaves the mode alone, which is why the copies can expect the
    // default.
    if (i % 50 == 0) config.UpdateConvConfig(nullptr, nullptr, true);
  }
  // Must come before the join: the reader leaves its loop only when it sees this flag, so joining
  // first would wait forever.
  stop.store(true);
  reader.join();
}

}  // namespace
}  // namespace convsdk
