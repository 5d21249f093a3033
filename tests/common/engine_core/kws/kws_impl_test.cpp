/*
 * Runs the keyword-spotting wrapper through creation, status changes, string-keyed parameters, a
 * JSON configuration file and grammar slots, with a fake recognizer in place of a real model. A
 * test that needs the recognizer installs the fake first, lays out resource files in temporary
 * directories, then calls the wrapper and compares return codes. The fake's probe is the shared
 * state: it logs the calls that reach the recognizer, counts live recognizers and grammars, and
 * holds results a test sets beforehand to force a failure. Status moves from 0 (created) to 1
 * (initialised), and data is accepted only after a further Start.
 */
#include "common/engine_core/kws/kws_impl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/conv_log_collector.h"
#include "support/fake_kws_recognizer.h"
#include "support/temp_dir.h"

namespace {

using testing_support::ConvLogCollector;
using testing_support::ScopedFakeKwsRecognizer;
using testing_support::TempDir;
using testing_support::WriteFile;

// Serves both as the content of the main keyword file and as a list passed directly to
// SetKeywordsParams and LoadGrammar.
constexpr const char* kMainList = R"({"word_list":[{"name":"A B","is_main":true}]})";

// A resource directory: kws/keywords.json always; the rest on request.
struct ResDir {
  // Each flag adds one optional resource, so a test can leave out exactly the one whose absence it
  // checks. The kws directory is made before the files that go in it.
  explicit ResDir(bool default_pack, bool loose_cfg, bool isolated = false) {
    mkdir(dir.File("kws").c_str(), 0755);
    WriteFile(dir.File("kws/keywords.json"), kMainList);
    // With this second list present, Init fills the isolated slot as well as the main one, which
    // is why GrammarSlots expects two live grammars.
    if (isolated) {
      WriteFile(dir.File("kws/keywords_isolated.json"),
                R"({"word_list":[{"name":"C","is_main":false}]})");
    }
    if (default_pack) WriteFile(dir.File("ol_kws.bin"), "PACK\n");
    if (loose_cfg) {
      mkdir(dir.File("ol_kws").c_str(), 0755);
      WriteFile(dir.File("ol_kws/ol_kwsr.cfg"), "--KwsrRecognizer::kws_mode=true\n");
    }
  }
  std::string path() const { return dir.path(); }
  // Owns the directory for the lifetime of the ResDir, so the ResDir has to stay in scope while a
  // wrapper works with its paths.
  TempDir dir;
};

// Checks the order of preference: a valid input pack, then the default ol_kws.bin, then the loose
// configuration. The first directory holds both the default pack and the loose configuration, so
// the default-pack case also shows that the pack wins over the configuration.
TEST(KwsImplTest, CreateTakesEachResourceRoute) {
  ScopedFakeKwsRecognizer fake;
  ResDir both(true, true);
  TempDir other;
  WriteFile(other.File("good.bin"), "PACK\n");
  // The file exists and differs from good.bin just in its content, so the fallback is caused by
  // what the file holds and not by a missing path.
  WriteFile(other.File("bad.bin"), "NOPE\n");
  struct Case {
    const char* name;
    std::string pack;
    std::string expect;
  } cases[] = {
      {"input pack", other.File("good.bin"), "CreatePack:" + other.File("good.bin")},
      {"bad input pack falls back", other.File("bad.bin"), "CreatePack:" + both.dir.File("ol_kws.bin")},
      {"default pack", "", "CreatePack:" + both.dir.File("ol_kws.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty pack string is turned into a null pointer, which is how a caller says that it has
    // no input pack.
    vkssdk::Kws* kws = vkssdk::Kws::Create(nullptr, both.path().c_str(),
                                           c.pack.empty() ? nullptr : c.pack.c_str(), "t", nullptr);
    ASSERT_NE(nullptr, kws);
    EXPECT_TRUE(fake.probe->Has(c.expect));
    EXPECT_EQ(1, kws->GetStatus());
    vkssdk::Kws::Destroy(&kws);
  }
  // With no pack at all, the loose configuration is the one route left. It hands the recognizer
  // two paths: the configuration file and the kws directory.
  ResDir loose(false, true);
  vkssdk::Kws* kws = vkssdk::Kws::Create(nullptr, loose.path().c_str(), nullptr, "t", nullptr);
  ASSERT_NE(nullptr, kws);
  EXPECT_TRUE(fake.probe->Has("CreateCfg:" + loose.dir.File("ol_kws/ol_kwsr.cfg") + ":" +
                              loose.dir.File("kws")));
  // Nothing in this test sets the version, so the text read here comes from the fake recognizer.
  char version[32] = {};
  EXPECT_EQ(0, kws->GetParameter("kws_param_model_version", version, sizeof(version)));
  EXPECT_STREQ("fake-model", version);
  vkssdk::Kws::Destroy(&kws);
  // Four wrappers were created and destroyed by now; a count above zero means that Destroy left a
  // recognizer or grammar behind.
  EXPECT_EQ(0, fake.probe->live_recognizers);
  EXPECT_EQ(0, fake.probe->live_grammars);
}

TEST(KwsImplTest, CreateWithoutResourcesNamesBothPaths) {
  ScopedFakeKwsRecognizer fake;
  // The collector has to exist before Create, since the failure is reported through the log and
  // Create itself returns just null.
  ConvLogCollector logs;
  TempDir empty;
  EXPECT_EQ(nullptr, vkssdk::Kws::Create(nullptr, empty.path().c_str(), nullptr, "t", nullptr));
  EXPECT_TRUE(logs.Contains(empty.File("ol_kws/ol_kwsr.cfg") + " and " +
                            empty.File("ol_kws.bin") + " does not exist, please check."));
  EXPECT_TRUE(logs.Contains("fail to initialize"));
}

TEST(KwsImplTest, MissingMainKeywordsOrFailedCreationGive501) {
  ScopedFakeKwsRecognizer fake;
  {
    ResDir res(true, false);
    // The pack stays in place, so the 501 can come from nothing but the missing main list.
    std::remove(res.dir.File("kws/keywords.json").c_str());
    vkssdk::KwsImpl kws(nullptr, "t", nullptr);
    EXPECT_EQ(501, kws.Init(res.path().c_str(), nullptr));
    EXPECT_EQ(0, kws.GetStatus());
  }
  {
    ResDir res(true, false);
    // A nonzero result makes the fake refuse creation. It is set before Init because Init is what
    // creates the recognizer.
    fake.probe->create_result = 8;
    vkssdk::KwsImpl kws(nullptr, "t", nullptr);
    EXPECT_EQ(501, kws.Init(res.path().c_str(), nullptr));
  }
  // Checked after both wrappers have gone out of scope: a failed Init must not leave anything
  // alive.
  EXPECT_EQ(0, fake.probe->live_recognizers);
  EXPECT_EQ(0, fake.probe->live_grammars);
}

// Walks one object through its whole life and tries the operations at each stage. 106 is the
// answer to a call made in the wrong state, and 105 is the answer of a pack check that does not
// succeed.
TEST(KwsImplTest, StatusGatesEveryOperation) {
  ScopedFakeKwsRecognizer fake;
  ResDir res(true, false);
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);
  // 640 bytes are 320 samples of 16 bits, or 20 ms at 16 kHz.
  char pcm[640] = {};
  // Created, not initialised.
  EXPECT_EQ(106, kws.Start(""));
  EXPECT_EQ(106, kws.Stop());
  EXPECT_EQ(106, kws.UpdateData(pcm, sizeof(pcm)));
  EXPECT_EQ(106, kws.FinishDetection());
  EXPECT_EQ(106, kws.SetKeywordsParams(kMainList));
  // The same file passes after Init below, so the 105 here is due to the state and not to the
  // pack.
  EXPECT_EQ(105, kws.CheckPackedFile(res.dir.File("ol_kws.bin").c_str()));
  // Releasing an object that was never initialised succeeds and leaves it fit for the Init that
  // follows.
  EXPECT_EQ(0, kws.Release());
  ASSERT_EQ(0, kws.Init(res.path().c_str(), nullptr));
  EXPECT_EQ(0, kws.Stop());  // "kws has stopped"
  EXPECT_EQ(106, kws.UpdateData(pcm, sizeof(pcm)));
  // Refused audio must not reach the recognizer, neither before Init nor between Init and Start.
  EXPECT_EQ(0, fake.probe->fed_bytes);
  EXPECT_EQ(0, kws.CheckPackedFile(res.dir.File("ol_kws.bin").c_str()));
  EXPECT_EQ(105, kws.CheckPackedFile(nullptr));
  EXPECT_EQ(0, kws.Start(nullptr));
  // A second Start without a Stop is refused, although the arguments are acceptable.
  EXPECT_EQ(106, kws.Start(""));
  EXPECT_EQ(0, kws.UpdateData(pcm, sizeof(pcm)));
  EXPECT_EQ(640u, fake.probe->fed_bytes);
  EXPECT_EQ(0, kws.SetKeywordsParams(kMainList));
  EXPECT_EQ(0, kws.FinishDetection());
  // Stop returns to status 1, from which Start is possible again; Release then goes down to 0.
  EXPECT_EQ(0, kws.Stop());
  EXPECT_EQ(1, kws.GetStatus());
  EXPECT_EQ(0, kws.Release());
  EXPECT_EQ(0, kws.GetStatus());
}

TEST(KwsImplTest, RecognizerFailureInlineGives503) {
  ScopedFakeKwsRecognizer fake;
  ResDir res(true, false);
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);
  ASSERT_EQ(0, kws.Init(res.path().c_str(), nullptr));
  ASSERT_EQ(0, kws.Start(""));
  // Parallel processing is not switched on, so the recognizer runs inside UpdateData and its
  // failure comes back from that same call as 503. Stop still succeeds afterwards.
  fake.probe->put_speech_result = 1;
  char pcm[640] = {};
  EXPECT_EQ(503, kws.UpdateData(pcm, sizeof(pcm)));
  EXPECT_EQ(0, kws.Stop());
}

TEST(KwsImplTest, EveryKeySetsAndReadsBack) {
  ScopedFakeKwsRecognizer fake;
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);  // status 0: no recognizer
  struct Case {
    const char* key;
    const char* value;
    const char* back;
  } cases[] = {
      {"kws_param_start", "7", "7"},
      {"kws_param_is_input_debug_enable", "true", "true"},
      {"kws_param_is_output_debug_enable", "1", "true"},
      {"kws_param_debug_path", "/tmp/x y", "/tmp/x y"},
      {"kws_param_is_process_parallel", "true", "true"},
      {"kws_param_is_dynamic_thresh", "true", "true"},
      {"kws_param_front_extend_frames", "12", "12"},
      {"kws_param_tail_extend_frames", "3", "3"},
      {"kws_param_max_cache_frames", "15000", "15000"},
      {"kws_param_is_callback_enable", "false", "false"},
      {"kws_param_audio_format", "4", "4"},
      {"kws_param_audio_list_base_index", "9", "9"},
      {"kws_param_bp_info", "{\"a\":1}", "{\"a\":1}"},
      {"kws_param_is_cache_inside", "true", "true"},
      {"kws_param_engine_version", "e", "e"},
      {"kws_param_model_version", "m", "m"},
      {"kws_param_use_main_grammar", "false", "false"},
      {"kws_param_use_isolated_grammar", "false", "false"},
      {"kws_param_use_custom_main_grammar", "false", "false"},
      {"kws_param_use_custom_action_grammar", "false", "false"},
      {"kws_param_encoder_type", "3", "3"},
      {"kws_param_encoder_type_str", "PCM", "pcm"},
      {"kws_param_encoder_bitrate", "24000", "24000"},
      {"kws_param_encoder_complexity", "5", "5"},
      {"kws_param_callback_period_ms", "50", "50"},
      {"kws_param_callback_period_frames", "2", "2"},
      {"kws_param_max_frames_per_callback", "1", "1"},
      {"kws_param_max_bytes_per_callback", "2", "2"},
  };
  // Ties the table to the number of settable keys, so a key added without a row here fails the
  // test.
  ASSERT_EQ(static_cast<size_t>(vkssdk::kKwsParamSettable), sizeof(cases) / sizeof(cases[0]));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(0, kws.SetParameter(c.key, c.value, 1024));
    char out[64] = {};
    EXPECT_EQ(0, kws.GetParameter(c.key, out, sizeof(out)));
    // The text read back is normalised and may differ from what was set: "1" becomes "true" and
    // "PCM" becomes "pcm".
    EXPECT_STREQ(c.back, out);
  }
  // Row order matters here: the encoder type was first set to 3, so reading 2 proves that the
  // later encoder name overwrote it.
  char out[16] = {};
  EXPECT_EQ(0, kws.GetParameter("kws_param_encoder_type", out, sizeof(out)));
  EXPECT_STREQ("2", out);  // "PCM" selected type 2
}

TEST(KwsImplTest, RefusedNamesAndValues) {
  ScopedFakeKwsRecognizer fake;
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);
  // Several rows sit just past a limit that the previous test accepts: 15001 cache frames against
  // 15000, 1 byte per callback against 2, and 0 frames per callback against 1.
  struct Case {
    const char* key;
    const char* value;
  } refused[] = {
      {"kws_param_end", "1"},
      {"kws_param_count", "1"},
      {"kws_param_nothing", "1"},
      {"kws_param_max_frames_per_callback", "0"},
      {"kws_param_max_bytes_per_callback", "1"},
      {"kws_param_max_cache_frames", "0"},
      {"kws_param_max_cache_frames", "15001"},
      {"kws_param_audio_format", "1"},
      {"kws_param_audio_format", "8"},
      {"kws_param_encoder_type_str", "mp3"},
      {"kws_param_start", nullptr},
  };
  for (const Case& c : refused) {
    // Appending a null pointer to a std::string is undefined, so the trace prints a word in its
    // place.
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value != nullptr ? c.value : "null"));
    EXPECT_EQ(103, kws.SetParameter(c.key, c.value, 1024));
  }
  char out[64] = {};
  EXPECT_EQ(103, kws.GetParameter("kws_param_end", out, sizeof(out)));
  EXPECT_EQ(103, kws.GetParameter("kws_param_count", out, sizeof(out)));
  // The refused values 0 and 15001 left the default of 1000 untouched, and the refused "mp3"
  // likewise left "opus".
  EXPECT_EQ(0, kws.GetParameter("kws_param_max_cache_frames", out, sizeof(out)));
  EXPECT_STREQ("1000", out);
  EXPECT_EQ(0, kws.GetParameter("kws_param_encoder_type_str", out, sizeof(out)));
  EXPECT_STREQ("opus", out);
  // A buffer too short for the text is left untouched and the call still succeeds.
  ASSERT_EQ(0, kws.SetParameter("kws_param_bp_info", "{\"k\":\"long text\"}", 1024));
  // The stored text has 17 characters, so it cannot fit in 8 bytes even without its terminator.
  char small[8];
  std::memset(small, '#', sizeof(small));
  EXPECT_EQ(0, kws.GetParameter("kws_param_bp_info", small, sizeof(small)));
  // The length is given explicitly because the untouched buffer has no terminating zero.
  EXPECT_EQ(std::string(8, '#'), std::string(small, sizeof(small)));
}

TEST(KwsImplTest, ConfigurationFile) {
  ScopedFakeKwsRecognizer fake;
  TempDir dir;
  // Without a "kws" member every default stays.
  WriteFile(dir.File("none.json"), R"({"vad":{"kws_param_front_extend_frames":3}})");
  vkssdk::KwsImpl none(dir.File("none.json").c_str(), "t", nullptr);
  char out[64] = {};
  EXPECT_EQ(0, none.GetParameter("kws_param_front_extend_frames", out, sizeof(out)));
  // The file holds 3 under another section, so reading 10 shows that the key is looked up inside
  // "kws" alone.
  EXPECT_STREQ("10", out);
  // Values of any JSON kind are read through their text; a bad encoder name falls back.
  WriteFile(dir.File("set.json"),
            R"({"kws":{"kws_param_front_extend_frames":3,"kws_param_is_callback_enable":false,)"
            R"("kws_param_encoder_type_str":"mp3","kws_param_debug_path":"/d"}})");
  // The values are readable without Init, so the constructor has already loaded the file. Unlike
  // SetParameter, which answers "mp3" with 103, loading replaces it by the default.
  vkssdk::KwsImpl set(dir.File("set.json").c_str(), "t", nullptr);
  EXPECT_EQ(0, set.GetParameter("kws_param_front_extend_frames", out, sizeof(out)));
  EXPECT_STREQ("3", out);
  EXPECT_EQ(0, set.GetParameter("kws_param_is_callback_enable", out, sizeof(out)));
  EXPECT_STREQ("false", out);
  EXPECT_EQ(0, set.GetParameter("kws_param_encoder_type_str", out, sizeof(out)));
  EXPECT_STREQ("opus", out);
  // Asking for 8 kHz audio fails Init with 103.
  ResDir res(true, false);
  WriteFile(dir.File("8k.json"), R"({"kws":{"kws_param_audio_format":1}})");
  ConvLogCollector logs;
  vkssdk::KwsImpl k8(dir.File("8k.json").c_str(), "t", nullptr);
  EXPECT_EQ(103, k8.Init(res.path().c_str(), nullptr));
  EXPECT_TRUE(logs.Contains("only 16 kHz audio"));
}

TEST(KwsImplTest, DynamicThresholdRewritesOnlyNameAndFlag) {
  ScopedFakeKwsRecognizer fake;
  ResDir res(true, false);
  // This is the list the fake reports as current. The wrapper fetches it, rewrites it and sends it
  // back, so it has to be in place before the parameter is set.
  fake.probe->keywords_json =
      R"({"word_list":[{"name":"A B","is_main":true,"threshold1":-0.5,"type":"wakeup"},)"
      R"({"name":"C","threshold2":20}]})";
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);
  ASSERT_EQ(0, kws.Init(res.path().c_str(), nullptr));
  EXPECT_EQ(0, kws.SetParameter("kws_param_is_dynamic_thresh", "true", 8));
  ASSERT_EQ(1u, fake.probe->set_keywords.size());
  // Both entries shrink to two members in alphabetical order: is_main, threshold1, threshold2 and
  // type are dropped, and the flag is added.
  EXPECT_EQ(R"({"word_list":[{"enable_dynamic_thresh":true,"name":"A B"},)"
            R"({"enable_dynamic_thresh":true,"name":"C"}]})",
            fake.probe->set_keywords[0]);
  // With a recognizer alive the call acts on its keyword list. Without one, as in
  // EveryKeySetsAndReadsBack, the same key is stored and reads back "true".
  char out[16] = {};
  EXPECT_EQ(0, kws.GetParameter("kws_param_is_dynamic_thresh", out, sizeof(out)));
  EXPECT_STREQ("false", out);  // the setting itself is not changed
  // A current list that cannot be parsed leaves nothing to rewrite, and the call reports 103.
  fake.probe->keywords_json = "not json";
  EXPECT_EQ(103, kws.SetParameter("kws_param_is_dynamic_thresh", "true", 8));
}

TEST(KwsImplTest, GrammarSlots) {
  ScopedFakeKwsRecognizer fake;
  ResDir res(true, false, true);
  vkssdk::KwsImpl kws(nullptr, "t", nullptr);
  ASSERT_EQ(0, kws.Init(res.path().c_str(), nullptr));
  EXPECT_TRUE(fake.probe->Has("LoadGrammar:main"));
  EXPECT_TRUE(fake.probe->Has("LoadGrammar:isolated:cfg"));
  EXPECT_EQ(2, fake.probe->live_grammars);
  // A list that does not compile keeps the old grammar of the slot.
  EXPECT_EQ(202, kws.SetCustomizedKeywords("{bad json", vkssdk::kKwsGrammarMain));
  // Still two: the new list has to compile before the old grammar is given up.
  EXPECT_EQ(2, fake.probe->live_grammars);
  EXPECT_EQ(103, kws.SetCustomizedKeywords(nullptr, vkssdk::kKwsGrammarMain));
  EXPECT_EQ(0, kws.SetCustomizedKeywords(R"({"word_list":[{"name":"D E"}]})",
                                         vkssdk::kKwsGrammarMain));
  // A successful replacement frees the old grammar too, so the count stays at 2 and does not rise
  // to 3.
  EXPECT_EQ(2, fake.probe->live_grammars);
  // 4 and -1 lie just outside the slot range at either end, so the bounds are tested before the
  // value is used as a slot.
  EXPECT_EQ(103, kws.LoadGrammar(static_cast<vkssdk::KwsGrammarType>(4), kMainList, false));
  EXPECT_EQ(103, kws.UnLoadGrammar(static_cast<vkssdk::KwsGrammarType>(-1)));
  // An empty slot is still unloaded by name.
  EXPECT_EQ(0, kws.UnLoadGrammar(vkssdk::kKwsGrammarCustomAction));
  EXPECT_TRUE(fake.probe->Has("UnLoadGrammar:custom_action"));
  // Has to come before Start, which passes the use flags to the recognizer as activations.
  ASSERT_EQ(0, kws.SetParameter("kws_param_use_isolated_grammar", "false", 8));
  ASSERT_EQ(0, kws.Start(""));
  EXPECT_TRUE(fake.probe->Has("Activate:isolated:0"));
  EXPECT_TRUE(fake.probe->Has("Activate:main:1"));
  // Neither custom slot holds a grammar here, yet both are activated, since the flag decides and
  // not the content.
  EXPECT_TRUE(fake.probe->Has("Activate:custom_action:1"));
  EXPECT_TRUE(fake.probe->Has("Activate:custom_main:1"));
  EXPECT_EQ(0, kws.Stop());
  EXPECT_EQ(0, kws.Release());
  EXPECT_EQ(0, fake.probe->live_grammars);
  // Release also unloads by wildcard, in addition to freeing the grammars it holds.
  EXPECT_TRUE(fake.probe->Has("UnLoadGrammar:*"));
}

// Covers both ways of having nothing to destroy: a null address, and a valid address that holds a
// null pointer.
TEST(KwsImplTest, DestroyOfNullIsZero) {
  EXPECT_EQ(0, vkssdk::Kws::Destroy(nullptr));
  vkssdk::Kws* none = nullptr;
  EXPECT_EQ(0, vkssdk::Kws::Destroy(&none));
}

}  // namespace
