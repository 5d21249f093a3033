// Which on-device modules run in the configured mode: echo cancellation, voice activity
// detection and keyword spotting.

#include <string>

#include "convsdk/engine/config_text.h"
#include "convsdk/engine/conv_config.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

const char* const kTag = "ConvConfig";

using logsdk::Log;

// Log texts of one switch.
struct SwitchTexts {
  const char* key;
  const char* absent;   // "[%p] ... use default %s."
  const char* valid;    // "[%p] ... is %s"
  const char* invalid;  // "[%p] invalid ... %s !!!"
};

// The initialisers are positional: key, absent, valid, invalid. Each format receives the owner
// pointer and then one string, so a changed text must keep "%p" and "%s" in that order.
const SwitchTexts kAecSwitch = {
    "enable_aec_module", "[%p] no enable_aec_module setting, use default %s.",
    "[%p] enable_aec_module is %s", "[%p] invalid enable_aec_module %s !!!"};
const SwitchTexts kExternalAecSwitch = {
    "enable_external_aec_module", "[%p] no enable_external_aec_module setting, use default %s.",
    "[%p] enable_external_aec_module is %s", "[%p] invalid enable_external_aec_module %s !!!"};
const SwitchTexts kVadSwitch = {
    "enable_vad_module", "[%p] no enable_vad_module setting, use default %s.",
    "[%p] enable_vad_module is %s", "[%p] invalid enable_vad_module %s !!!"};
const SwitchTexts kExternalVadSwitch = {
    "enable_external_vad_module", "[%p] no enable_external_vad_module setting, use default %s.",
    "[%p] enable_external_vad_module is %s", "[%p] invalid enable_external_vad_module %s !!!"};
const SwitchTexts kKwsSwitch = {
    "enable_kws_module", "[%p] no enable_kws_module setting, use default %s.",
    "[%p] enable_kws_module is %s", "[%p] invalid enable_kws_module %s !!!"};
const SwitchTexts kExternalKwsSwitch = {
    "enable_external_kws_module", "[%p] no enable_external_kws_module setting, use default %s.",
    "[%p] enable_external_kws_module is %s", "[%p] invalid enable_external_kws_module %s !!!"};

// The switch's value: from the attributes object when that is an object holding the key,
// else from the top level.
const convjson::Value& SwitchValue(const convjson::Value& root, const char* attributes,
                                   const char* key) {
  // Presence decides, not validity: a malformed value inside the attributes object is reported as
  // invalid, and the top-level key of the same name is not tried instead. The result refers into
  // the parsed tree and must not outlive `root`.
  const convjson::Value& attrs = json::Member(root, attributes);
  if (json::Has(attrs, key)) return attrs[key];
  return json::Member(root, key);
}

// Reads one switch with its log line. Returns true when it was validly given; `*value` then
// holds it. `current` is the flag shown for an absent switch.
bool ReadModuleSwitch(void* owner, const convjson::Value& root, const char* attributes,
                      const SwitchTexts& texts, bool current, bool* value) {
  std::string text;
  switch (ReadSwitch(SwitchValue(root, attributes, texts.key), value, &text)) {
    case SwitchKind::kValid:
      Log::i(kTag, __LINE__, texts.valid, owner, BoolText(*value));
      return true;
    case SwitchKind::kInvalid:
      Log::w(kTag, __LINE__, texts.invalid, owner, ShortText(text).c_str());
      return false;
    case SwitchKind::kAbsent:
      // Most hosts give none of these switches: the defaults are the normal case.
      Log::d(kTag, __LINE__, texts.absent, owner, BoolText(current));
      return false;
  }
  return false;
}

}  // namespace

// Settles echo cancellation from mode_, which ReadFixedKeys must have set before. In tap2talk,
// duplex and kws_duplex the internal module stays on unless the host validly gives false;
// push2talk turns both modules off whatever the switches say. Two of the outcomes also move
// channel_select_ to 1, so the host's own "channel_select" has to be read after this method.
int ConvConfig::ApplyAecStrategy(const convjson::Value& root) {
  const char* const attrs = "acoustic_echo_cancelling_attributes";
  bool aec = true;
  const bool aec_given = ReadModuleSwitch(owner_, root, attrs, kAecSwitch, aec_enabled_, &aec);
  // Only an explicit, valid false counts as off. An absent or malformed switch leaves aec_given
  // false, and the mode then runs with the internal module on.
  const bool aec_off = aec_given && !aec;
  bool external = false;
  const bool external_given =
      ReadModuleSwitch(owner_, root, attrs, kExternalAecSwitch, external_aec_enabled_, &external);
  if (external_given) external_aec_enabled_ = external;

  // Internal on, external as given (else off).
  auto internal_on = [&]() {
    aec_enabled_ = true;
    // Without a valid external switch the flag is cleared rather than kept, so a true left by an
    // earlier update does not survive.
    external_aec_enabled_ = external_given ? external : false;
  };
  // Internal off, the host's echo canceller expected, audio from the second channel.
  auto internal_off = [&]() {
    aec_enabled_ = false;
    // Set even when the host gave false for the external module. Echo cancellation has no "both
    // off" choice in these modes, unlike voice activity detection below.
    external_aec_enabled_ = true;
    channel_select_ = 1;
  };
  // There is no default branch: each known mode returns from its case, and any other number falls
  // out of the switch to the refusal below.
  switch (mode_) {
    case kModeTapToTalk:
    case kModeMixDuplex: {
      const char* name = mode_ == kModeTapToTalk ? "TapToTalk" : "Duplex";
      if (aec_off) {
        internal_off();
        Log::w(kTag, __LINE__, "[%p] %s will close internal-AEC module, please %s external-AEC.",
               owner_, name, "enable");
      } else {
        internal_on();
        Log::i(kTag, __LINE__, "[%p] Current mode is %s, will %s AEC and %s External-AEC.", owner_,
               name, EnableText(aec_enabled_), EnableText(external_aec_enabled_));
      }
      return kSuccess;
    }
    case kModePushToTalk:
      aec_enabled_ = false;
      external_aec_enabled_ = false;
      channel_select_ = 1;
      Log::i(kTag, __LINE__, "[%p] Current is PushToTalk, disable AEC and disable external-AEC.",
             owner_);
      return kSuccess;
    case kModeMixKwsDuplex:
      if (aec_off) {
        internal_off();
      } else {
        internal_on();
      }
      Log::i(kTag, __LINE__, "[%p] Current is KwsDuplex, %s AEC and %s External-AEC.", owner_,
             EnableText(aec_enabled_), EnableText(external_aec_enabled_));
      return kSuccess;
  }
  // Reached by an integer "mode" outside the four, since ReadFixedKeys stores integers unchecked.
  // For example, 7 ends here with "(7)" in the refusal text and kInvalidMode as the result.
  Log::e(kTag, __LINE__, "[%p] Invalid mode(%d).", owner_, static_cast<int>(mode_));
  refusal_ = "the connect configuration's \"mode\" (" + std::to_string(static_cast<int>(mode_)) +
             ") is none of tap2talk, duplex, push2talk, kws_duplex";
  return kInvalidMode;
}

// Picks the detector and then tells the service half who finds the start of speech. In the modes
// other than push2talk, internal false with external false leaves it to the server; internal false
// alone makes the external detector expected; anything else keeps the internal one on.
// ApplyFinalAdjustments runs later and may still override both service flags.
void ConvConfig::ApplyVadStrategy(const convjson::Value& root) {
  const char* const attrs = "voice_activity_detection_attributes";
  bool vad = true;
  const bool vad_given = ReadModuleSwitch(owner_, root, attrs, kVadSwitch, vad_enabled_, &vad);
  const bool vad_off = vad_given && !vad;
  bool external = false;
  const bool external_given =
      ReadModuleSwitch(owner_, root, attrs, kExternalVadSwitch, external_vad_enabled_, &external);
  if (external_given) external_vad_enabled_ = external;

  if (mode_ == kModePushToTalk) {
    // The host opens and closes each turn; the service detects the speech.
    vad_enabled_ = false;
    external_vad_enabled_ = false;
    qsp_config.SetEnableServerVadStart(true);
    qsp_config.SetEnableVoiceDetection(true);
    return;
  }
  const std::string mode_text = GetConvModeString();
  // Both switches must be validly false to get here. If the external one is absent or malformed,
  // the next branch takes over and expects an external detector instead of the server's.
  if (vad_off && external_given && !external) {
    vad_enabled_ = false;
    external_vad_enabled_ = false;
    Log::w(kTag, __LINE__,
           "[%p] %s closed internal-VAD module and external-VAD, will enable server-VAD", owner_,
           mode_text.c_str());
  } else if (vad_off) {
    vad_enabled_ = false;
    external_vad_enabled_ = true;
    Log::w(kTag, __LINE__, "[%p] %s will close internal-VAD module, please %s external-VAD.",
           owner_, mode_text.c_str(), "enable");
  } else {
    vad_enabled_ = true;
    external_vad_enabled_ = external_given ? external : false;
    Log::i(kTag, __LINE__, "[%p] Current mode is %s, will %s VAD and %s External-VAD.", owner_,
           mode_text.c_str(), EnableText(vad_enabled_), EnableText(external_vad_enabled_));
  }
  // With the internal detector alone, only the server's start detection is switched off; the voice
  // detection flag keeps the value it had before.
  if (vad_enabled_ && !external_vad_enabled_) {
    qsp_config.SetEnableServerVadStart(false);
  } else {
    // True only when no detector runs on the host side. Internal false with external true gives
    // false, and so does internal and external both true; both false gives true.
    qsp_config.SetEnableServerVadStart(!vad_enabled_ && !external_vad_enabled_);
    qsp_config.SetEnableVoiceDetection(true);
  }
}

void ConvConfig::ApplyKwsStrategy(const convjson::Value& root) {
  // Outside kws_duplex both flags are cleared without reading the switches, so nothing stays on
  // from an earlier update in that mode, and keyword switches given there produce no log line.
  if (mode_ != kModeMixKwsDuplex) {
    kws_enabled_ = false;
    external_kws_enabled_ = false;
    return;
  }
  const char* const attrs = "key_words_spotting_attributes";
  bool kws = true;
  const bool kws_given = ReadModuleSwitch(owner_, root, attrs, kKwsSwitch, kws_enabled_, &kws);
  bool external = false;
  const bool external_given =
      ReadModuleSwitch(owner_, root, attrs, kExternalKwsSwitch, external_kws_enabled_, &external);
  if (external_given) external_kws_enabled_ = external;
  // Turning the internal spotter off always makes the external one expected, even if its switch
  // was given as false: kws_duplex is never left without a keyword source.
  if (kws_given && !kws) {
    kws_enabled_ = false;
    external_kws_enabled_ = true;
  } else {
    kws_enabled_ = true;
    external_kws_enabled_ = external_given ? external : false;
  }
  Log::i(kTag, __LINE__, "[%p] Current is KwsDuplex, %s KWS and %s External-KWS.", owner_,
         EnableText(kws_enabled_), EnableText(external_kws_enabled_));
}

}  // namespace convsdk
