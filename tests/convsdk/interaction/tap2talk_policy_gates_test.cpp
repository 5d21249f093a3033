// The two gates of the tap-to-talk and duplex policies, table by table: CheckTaskState for
// the engine's operations and CheckAction for the audio routes and triggers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/conv_engine.h"
#include "convsdk/interaction/conv_policy_types.h"
#include "convsdk/interaction/mix_duplex_process_policy.h"
#include "convsdk/interaction/tap2talk_process_policy.h"

namespace {

using convsdk::TalkDuplexPolicy;

// Bit masks for the table rows, not configuration values: kBoth is 1 | 2, and a row runs when its
// mask shares a bit with the mode under test. The configuration's "mode" uses 0 for tap-to-talk
// and 1 for duplex, so the two must not be mixed.
enum Modes { kTap = 1, kDuplex = 2, kBoth = 3 };

// A policy on an engine that is configured but not started: the gates read only the
// policy's fields and the configuration.
class Gates {
 public:
  // The extra text holds bare JSON members without surrounding braces or a leading comma, because
  // it is spliced into the object built here.
  Gates(bool duplex, const std::string& extra) : engine_(nullptr, nullptr, nullptr, this) {
    std::string json = R"({"url":"wss://svc.example/f3","apikey":"sk-test-key-0123456789",)"
                       R"("app_id":"app","workspace_id":"ws","ws_version":3,"chain_mode":0,)";
    // The literal above ends in a comma, so "mode" can follow directly. With duplex true and an
    // extra member the text ends as "mode":1,<extra>}, and with an empty extra the added comma is
    // left out, which keeps the JSON valid.
    json += std::string("\"mode\":") + (duplex ? "1" : "0");
    if (!extra.empty()) json += "," + extra;
    json += "}";
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions cannot be used in a
    // constructor. A refused configuration is therefore reported, but the policy is still created
    // and the row goes on.
    EXPECT_EQ(engine_.GetConvConfig().UpdateConvConfig(nullptr, json.c_str(), true), 0);
    if (duplex) {
      policy_ = std::make_shared<convsdk::MixDuplexProcessPolicy>(&engine_);
    } else {
      policy_ = std::make_shared<convsdk::Tap2TalkProcessPolicy>(&engine_);
    }
  }
  TalkDuplexPolicy& policy() { return *policy_; }

 private:
  // Must stay declared before policy_: the policy is given this engine's address, and members are
  // destroyed in reverse order, so the engine outlives the fixture's hold on the policy.
  convsdk::ConvEngine engine_;
  std::shared_ptr<TalkDuplexPolicy> policy_;
};

// The state of a running dialog in Listening, which the rows change.
void Running(TalkDuplexPolicy& p) {
  // Fields not set here keep their constructed values, and rows depend on that: "mute before
  // voice" expects a skip without touching vad_started, and "vad engine absent" expects a refusal
  // without touching vad_ready.
  p.conv_session_state.store(convsdk::kStateConversationStarted);
  p.conv_dialog_state.store(convsdk::kConvDialogListening);
  p.connected.store(1);
  p.audio_engine_initialized.store(true);
  p.audio_engine_started.store(true);
}

// One call of CheckTaskState. Expected is 0 when the operation may proceed and otherwise the exact
// code, so a refusal for the wrong reason fails too. The config text reaches the engine before the
// policy is built, while setup changes the finished policy; rows that need no extra configuration
// leave the last field out.
struct TaskRow {
  const char* what;
  int modes;
  const char* operation;
  std::function<void(TalkDuplexPolicy&)> setup;
  int expected;
  std::string config = "";
};

// All rows carry kBoth, which pins that the two policies answer these operations alike; the mode
// where they differ has its own test below.
TEST(TalkDuplexGates, CheckTaskStateTable) {
  using namespace convsdk;
  // Leaves the state from Running as it is, so such a row shows the answer for a connected dialog
  // in Listening.
  const auto none = [](TalkDuplexPolicy&) {};
  const TaskRow rows[] = {
      {"initialized", kBoth, "Initialize", none, kAlreadyInvoked},
      {"not initialized", kBoth, "Initialize",
       [](TalkDuplexPolicy& p) { p.audio_engine_initialized.store(false); }, 0},
      {"uninitialize idle", kBoth, "Uninitialize",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationIdle); },
       kAlreadyInvoked},
      {"uninitialize running", kBoth, "Uninitialize", none, 0},
      {"connect connected", kBoth, "Connect", none, kAlreadyInvoked},
      {"connect not connected", kBoth, "Connect", [](TalkDuplexPolicy& p) { p.connected.store(0); },
       0},
      {"disconnect idle", kBoth, "Disconnect",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationIdle); },
       kAlreadyInvoked},
      {"disconnect connected", kBoth, "Disconnect", none, 0},
      {"disconnect after failure", kBoth, "Disconnect",
       [](TalkDuplexPolicy& p) {
         // Dropping the connection alone gives kInvalidState, as the "disconnect never connected"
         // row shows; the failure flag set next is what turns the answer into 0.
         p.connected.store(0);
         p.connection_failed.store(true);
       },
       0},
      {"disconnect never connected", kBoth, "Disconnect",
       [](TalkDuplexPolicy& p) { p.connected.store(0); }, kInvalidState},
      {"interrupt listening", kBoth, "Interrupt", none, kInvalidState},
      {"interrupt responding", kBoth, "Interrupt",
       [](TalkDuplexPolicy& p) { p.conv_dialog_state.store(kConvDialogResponding); }, 0},
      {"interrupt denied", kBoth, "Interrupt",
       [](TalkDuplexPolicy& p) {
         // Needed to reach the denial: in Listening the gate answers kInvalidState, so the
         // interruption policy would not show in the result.
         p.conv_dialog_state.store(kConvDialogResponding);
         // The row before this one has the same dialog state and expects 0, so the value 2 alone
         // accounts for kInterruptDenied.
         p.interruption_policy.store(2);
       },
       kInterruptDenied},
      {"interrupt after failed connection", kBoth, "Interrupt",
       [](TalkDuplexPolicy& p) {
         // The dialog stays in Listening here. A lost connection with the failure flag gives
         // kInterruptAccepted, a code distinct from the plain 0, while the lost connection without
         // the flag gives kInvalidState.
         p.connected.store(0);
         p.connection_failed.store(true);
       },
       kInterruptAccepted},
      {"interrupt not connected", kBoth, "Interrupt",
       [](TalkDuplexPolicy& p) { p.connected.store(0); }, kInvalidState},
      {"audio running", kBoth, "UpdateAudioData", none, 0},
      {"audio starting", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationStarting); },
       kActionSkipped},
      {"audio stopping", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationStopping); },
       kActionSkipped},
      {"audio sentence begin", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateSentenceBegin); }, 0},
      {"audio engine stopped", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.audio_engine_started.store(false); }, kActionSkipped},
      {"audio muted", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.voice_mute.store(true); }, kActionSkipped},
      {"audio dialog idle", kBoth, "UpdateAudioData",
       [](TalkDuplexPolicy& p) { p.conv_dialog_state.store(kConvDialogIdle); }, kActionSkipped},
      {"reference running", kBoth, "UpdateRefData", none, 0},
      {"reference with external echo canceller", kBoth, "UpdateRefData", none, kActionSkipped,
       R"("enable_external_aec_module":true)"},
      {"reference muted", kBoth, "UpdateRefData",
       [](TalkDuplexPolicy& p) { p.voice_mute.store(true); }, kActionSkipped},
      {"response", kBoth, "UpdateResponseData", none, 0},
      {"set action", kBoth, "SetAction", none, 0},
      {"set action stopping flag", kBoth, "SetAction",
       [](TalkDuplexPolicy& p) { p.stopping_flag.store(true); }, kActionSkipped},
      {"set action stopped", kBoth, "SetAction",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationStopped); },
       kActionSkipped},
      {"mute before voice", kBoth, "VoiceMute", none, kActionSkipped},
      {"mute after voice", kBoth, "VoiceMute",
       [](TalkDuplexPolicy& p) { p.vad_started.store(true); }, 0},
      {"start human speech", kBoth, "StartHumanSpeech", none, kInvalidState},
      {"stop human speech", kBoth, "StopHumanSpeech", none, kInvalidState},
      {"cancel human speech", kBoth, "CancelHumanSpeech", none, kInvalidState},
      {"player started listening", kBoth, "PlayerStarted", none, kInvalidState},
      {"player started responding", kBoth, "PlayerStarted",
       [](TalkDuplexPolicy& p) { p.conv_dialog_state.store(kConvDialogResponding); }, 0},
      {"player stopped listening", kBoth, "PlayerStopped", none, kInvalidState},
      {"player stopped thinking", kBoth, "PlayerStopped",
       [](TalkDuplexPolicy& p) { p.conv_dialog_state.store(kConvDialogThinking); }, 0},
      {"enable monologue", kBoth, "EnableMonologue", none, 0},
      {"enable monologue twice", kBoth, "EnableMonologue",
       [](TalkDuplexPolicy& p) { p.monologue_mode.store(true); }, kInvalidState},
      {"disable monologue off", kBoth, "DisableMonologue", none, kInvalidState},
      {"disable monologue on", kBoth, "DisableMonologue",
       [](TalkDuplexPolicy& p) { p.monologue_mode.store(true); }, 0},
      {"unlisted", kBoth, "GetResponse", none, 0},
  };
  for (int mode : {kTap, kDuplex}) {
    for (const auto& row : rows) {
      if ((row.modes & mode) == 0) continue;
      // A new engine and policy for each row and mode, so flags stored by one row cannot leak into
      // the next.
      Gates gates(mode == kDuplex, row.config);
      // Running has to come before setup. In the other order it would store connected as 1 again
      // and undo a row such as "connect not connected", which sets it to 0.
      Running(gates.policy());
      row.setup(gates.policy());
      // EXPECT lets the remaining rows run after a mismatch, and the message names both the policy
      // and the row, since the same row is tried under two modes.
      EXPECT_EQ(gates.policy().CheckTaskState(row.operation), row.expected)
          << (mode == kDuplex ? "duplex: " : "tap2talk: ") << row.what;
    }
  }
}

// Compare the "reference running" row above, where duplex configured with mode 1 accepts the same
// call; here just the configured mode has changed.
TEST(TalkDuplexGates, DuplexRefusesReferenceAudioUnderAPushToTalkConfiguration) {
  // The configured mode says push-to-talk while the duplex policy runs (a replaced
  // configuration): reference audio is refused in duplex only.
  for (bool duplex : {false, true}) {
    Gates gates(duplex, "");
    Running(gates.policy());
    // The configuration reader sets the mode; the gate reads it.
    convsdk::ConvEngine* engine = gates.policy().GetConvEngine();
    // The update arrives after the policy was constructed, so the gate has to consult the current
    // configuration when called; a mode remembered from construction would make the duplex case
    // return 0. ASSERT stops the test if the update is refused, because the check below would then
    // say nothing about mode 2.
    ASSERT_EQ(engine->GetConvConfig().UpdateConvConfig(nullptr, R"({"mode":2})", false), 0);
    EXPECT_EQ(gates.policy().CheckTaskState("UpdateRefData"), duplex ? convsdk::kActionSkipped : 0);
  }
}

// Same layout as TaskRow, but CheckAction answers yes or no, so a row cannot tell why a step was
// refused. Pairs of rows that differ in one setting show the reason instead.
struct ActionRow {
  const char* what;
  int modes;
  const char* step;
  std::function<void(TalkDuplexPolicy&)> setup;
  bool expected;
  std::string config = "";
};

// Unlike the task table, this one has rows for a single mode. While responding, duplex still feeds
// the detector and accepts a voice start, and tap-to-talk refuses both.
TEST(TalkDuplexGates, CheckActionTable) {
  using namespace convsdk;
  const auto none = [](TalkDuplexPolicy&) {};
  // Turns the built-in detector off and the external one on. Without it both manual triggers are
  // refused; with it the manual start passes in Listening, and the manual end passes in duplex
  // alone.
  const std::string external_vad =
      R"("voice_activity_detection_attributes":{"enable_vad_module":false,"enable_external_vad_module":true})";
  // Changes the routes in duplex only: audio is sent although vad_started is still false, and the
  // detector gets none. Under tap-to-talk the answers stay as without it, no sending before voice
  // and the detector fed.
  const std::string continuous = R"("upstream":{"type":"AudioOnly","audio_format":"pcm",)"
                                 R"("enable_server_vad_start":true})";
  // Replaces the Listening state that Running stored, so it works only when applied afterwards.
  const auto responding = [](TalkDuplexPolicy& p) {
    p.conv_dialog_state.store(kConvDialogResponding);
  };
  const ActionRow rows[] = {
      {"send before voice", kBoth, "SendDataToQsp", none, false},
      {"send after voice", kBoth, "SendDataToQsp",
       [](TalkDuplexPolicy& p) { p.vad_started.store(true); }, true},
      {"detector in listening", kBoth, "SendDataToVad", none, true},
      // The user's turn, begun by this side: the service decides its end.
      {"detector in listening, sentence begun by the detector", kBoth, "SendDataToVad",
       [](TalkDuplexPolicy& p) {
         p.conv_session_state.store(kStateSentenceBegin);
         // This flag decides the case: the next row has the same session state without it and
         // expects the detector to be fed.
         p.vad_started.store(true);
       },
       false},
      // A turn the service opened on stray audio: the detector keeps listening for the user.
      {"detector in listening, sentence begun by the service alone", kBoth, "SendDataToVad",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateSentenceBegin); }, true},
      {"detector in listening, interrupting", kBoth, "SendDataToVad",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateConversationInterrupting); },
       true},
      {"detector in listening, output completed", kBoth, "SendDataToVad",
       [](TalkDuplexPolicy& p) { p.conv_session_state.store(kStateDataOutputCompleted); }, true},
      {"detector after a failure while connected", kBoth, "SendDataToVad",
       [](TalkDuplexPolicy& p) {
         // Running left connected at 1, and neither the failed session state nor the failure flag
         // closes the detector route while that holds.
         p.conv_session_state.store(kStateConversationFailed);
         p.connection_failed.store(true);
       },
       true},
      {"detector tap2talk responding", kTap, "SendDataToVad", responding, false},
      {"detector duplex responding", kDuplex, "SendDataToVad", responding, true},
      {"detector duplex thinking", kDuplex, "SendDataToVad",
       [](TalkDuplexPolicy& p) { p.conv_dialog_state.store(kConvDialogThinking); }, false},
      {"vad engine", kBoth, "StartVadEngine", [](TalkDuplexPolicy& p) { p.vad_ready.store(true); },
       true},
      {"vad engine absent", kBoth, "StopVadEngine", none, false},
      {"aec engine", kBoth, "StopAecEngine", [](TalkDuplexPolicy& p) { p.aec_ready.store(true); },
       true},
      {"only vad", kBoth, "UpdateDataOnlyVad", [](TalkDuplexPolicy& p) { p.vad_ready.store(true); },
       true},
      {"only vad with aec", kBoth, "UpdateDataOnlyVad",
       [](TalkDuplexPolicy& p) {
         p.vad_ready.store(true);
         // With both modules ready the detector-only route is refused and UpdateDataAecVad is the
         // one that passes, as a later row shows, so a frame does not qualify for both of these
         // routes.
         p.aec_ready.store(true);
       },
       false},
      {"only aec", kBoth, "UpdateDataOnlyAec", [](TalkDuplexPolicy& p) { p.aec_ready.store(true); },
       true},
      {"aec and vad", kBoth, "UpdateDataAecVad",
       [](TalkDuplexPolicy& p) {
         p.vad_ready.store(true);
         p.aec_ready.store(true);
       },
       true},
      {"start in listening", kBoth, "TriggerVadStart", none, true},
      {"start tap2talk responding", kTap, "TriggerVadStart", responding, false},
      {"start duplex responding", kDuplex, "TriggerVadStart", responding, true},
      {"start interrupting", kBoth, "TriggerVadStart",
       [](TalkDuplexPolicy& p) {
         // Moves the dialog out of Listening, where a start would pass anyway, so that the yes has
         // to come from the interrupting session state.
         p.conv_dialog_state.store(kConvDialogThinking);
         p.conv_session_state.store(kStateConversationInterrupting);
         // Voice interruption is switched off to show that a start is accepted during an
         // interruption already under way even without that permission.
         p.enable_voice_interrupt.store(false);
       },
       true},
      {"manual start without external detector", kBoth, "TriggerVadStartManually", none, false},
      {"manual start", kBoth, "TriggerVadStartManually", none, true, external_vad},
      {"manual start tap2talk responding", kTap, "TriggerVadStartManually", responding, false,
       external_vad},
      {"manual end tap2talk", kTap, "TriggerVadEndManually", none, false, external_vad},
      {"manual end duplex", kDuplex, "TriggerVadEndManually", none, true, external_vad},
      {"manual end duplex without external detector", kDuplex, "TriggerVadEndManually", none,
       false},
      {"continuous: send tap2talk", kTap, "SendDataToQsp", none, false, continuous},
      {"continuous: send duplex", kDuplex, "SendDataToQsp", none, true, continuous},
      {"continuous: detector duplex", kDuplex, "SendDataToVad", none, false, continuous},
      {"continuous: detector tap2talk", kTap, "SendDataToVad", none, true, continuous},
      {"keyword step", kBoth, "SendDataToKwsAwake", none, false},
      {"outside step", kBoth, "SendDataToOutside", none, false},
      {"unknown step", kBoth, "", none, false},
  };
  for (int mode : {kTap, kDuplex}) {
    for (const auto& row : rows) {
      // A kTap row has mask 1, and 1 & 2 is 0, so the duplex pass skips it; kBoth is 3 and runs in
      // both passes.
      if ((row.modes & mode) == 0) continue;
      Gates gates(mode == kDuplex, row.config);
      Running(gates.policy());
      // Setup runs last so that its stores win over those of Running, for instance Responding over
      // Listening.
      row.setup(gates.policy());
      EXPECT_EQ(gates.policy().CheckAction(row.step), row.expected)
          << (mode == kDuplex ? "duplex: " : "tap2talk: ") << row.what;
    }
  }
}

}  // namespace
