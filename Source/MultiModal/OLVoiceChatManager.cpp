/*
 * Runs an engine session's lifecycle: construction, configuration, connect and disconnect. Setters
 * store values under one mutex, and connect queues work that reads them together with the
 * process-wide switches, builds the JSON, merges the request parameters and hands the text to the
 * bridge. Connect work holds the session weakly, whereas disconnect work holds it strongly so that
 * teardown still happens. Failures found while connecting go to the conversationFailed callback,
 * because a queued connect has already returned true to its caller.
 */
#include "Source/MultiModal/OLVoiceChatManager.h"

#include "Source/MultiModal/OLFailureText.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "Source/Base/OLLogger.h"
#include "Source/MultiModal/OLFailureText.h"
#include "Source/MultiModal/OLVoiceChatConnectConfig.h"
#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"
#include "convsdk/utils/safe_text.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "platform/ResourceFolder.h"

namespace {

constexpr mode_t kDebugDirMode = 0700;

// Makes `path` and its missing ancestors; failures are left for the engine to find.
void MakeDirectories(const std::string& path) {
  // The search starts at index 1 to skip the leading slash: "/a/b/c" makes "/a", then "/a/b", and
  // the call after the loop makes "/a/b/c". Parents must come first because mkdir creates one
  // level only. A directory that exists already makes mkdir fail, which is ignored, and keeps its
  // own mode.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)mkdir(path.substr(0, slash).c_str(), kDebugDirMode);
  }
  (void)mkdir(path.c_str(), kDebugDirMode);
}

}  // namespace

std::shared_ptr<OLVoiceChatManager> OLVoiceChatManager::create(std::optional<std::string> url,
                                                               ChainMode chainMode,
                                                               std::string appId,
                                                               std::string workspaceId,
                                                               OLAudioDataChannelMode channelMode) {
  return create(std::move(url), chainMode, std::move(appId), std::move(workspaceId), channelMode,
                std::make_unique<OLVoiceChatUsageTimeManager>());
}

std::shared_ptr<OLVoiceChatManager> OLVoiceChatManager::create(
    std::optional<std::string> url, ChainMode chainMode, std::string appId, std::string workspaceId,
    OLAudioDataChannelMode channelMode,
    std::unique_ptr<OLVoiceChatUsageTimeManager> usageTimeManager) {
  // A null counter is replaced because usageTimeManager() dereferences the pointer unchecked.
  if (!usageTimeManager) usageTimeManager = std::make_unique<OLVoiceChatUsageTimeManager>();
  // The constructor is public so that make_shared can reach it, but PassKey is private, which
  // keeps construction to this class. Shared ownership is required: connect uses weak_from_this
  // and disconnect uses shared_from_this.
  auto manager = std::make_shared<OLVoiceChatManager>(PassKey{}, std::move(url), chainMode,
                                                      std::move(appId), std::move(workspaceId),
                                                      channelMode, std::move(usageTimeManager));
  // Done after construction, as the object has no shared_ptr to hand out while its constructor is
  // still running.
  manager->conversation_->setDelegate(manager);
  return manager;
}

// The members set from arguments here are const, so queued work reads them without taking mutex_.
OLVoiceChatManager::OLVoiceChatManager(
    PassKey, std::optional<std::string> url, ChainMode chainMode, std::string appId,
    std::string workspaceId, OLAudioDataChannelMode channelMode,
    std::unique_ptr<OLVoiceChatUsageTimeManager> usageTimeManager)
    : conversationQueue_(OLQueueManager::createQueue(kQueueLabel)),
      conversation_(NativeConversation::create()),
      usageTimeManager_(std::move(usageTimeManager)),
      channelMode_(channelMode),
      url_(url ? std::move(*url) : std::string(DEFAULT_HOST)),
      chainMode_(chainMode),
      appId_(std::move(appId)),
      workspaceId_(std::move(workspaceId)) {}

OLVoiceChatManager::~OLVoiceChatManager() = default;

void OLVoiceChatManager::enableKWS(bool enable, bool independentKwsMode,
                                   std::optional<std::vector<convjson::Value>> words) {
  // All three values change under one lock, so connect work can't pair a new word list with an old
  // enable flag.
  std::lock_guard<std::mutex> lock(mutex_);
  kwsEnabled_ = enable;
  independentKwsMode_ = independentKwsMode;
  kwsWordList_ = std::move(words);
}

void OLVoiceChatManager::setModel(const std::string& model) {
  std::lock_guard<std::mutex> lock(mutex_);
  model_ = model;
}

// Outside an engine callback this calls the bridge directly and so takes no place in the order of
// the queued commands.
void OLVoiceChatManager::beginInteraction() {
  if (NativeConversation::isDeliveringEngineCallback()) {
    // A disconnect may be joining this thread while holding the engine: do not wait for it here.
    queueAction(convsdk::kContinue);
    return;
  }
  (void)conversation_->set_action(convsdk::kContinue);
}

// A failed lookup is remembered too: once the folder was found absent, this session keeps
// answering none, and each later connect returns false.
std::optional<std::string> OLVoiceChatManager::workspace() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!workspaceLooked_) {
    workspace_ = platform::ResourceDirectory();
    workspaceLooked_ = true;
  }
  return workspace_;
}

std::string OLVoiceChatManager::debugPath() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is set even without a documents directory, so the lookup happens once and "" is kept
  // from then on.
  if (!debugPathMade_) {
    const std::string documents = platform::DocumentsDirectory();
    // Without a documents directory the engine saves nothing.
    if (!documents.empty()) {
      debugPath_ = platform::JoinPath(documents, "voices");
      MakeDirectories(debugPath_);
    }
    debugPathMade_ = true;
  }
  return debugPath_;
}

std::optional<std::string> OLVoiceChatManager::toUTF8String(const convjson::Value& object) {
  return convsdk::json::WritePrettyChecked(object);
}

// Work already on the queue runs inline whatever `isAsync` says; waiting there for a queued block
// would wait for itself.
void OLVoiceChatManager::runOnConversationQueue(bool isAsync, OLBlock block) {
  // Known by identity too: a later session's queue takes over the label's marker.
  if (conversationQueue_->IsCurrent()) {
    if (block) block();
    return;
  }
  OLQueueManager::runOn(conversationQueue_, isAsync, std::move(block));
}

// The result is only logged; connectWork carries on, and a failure shows up in the code its own
// connect call returns.
void OLVoiceChatManager::createConversation() {
  const int32_t code = conversation_->create_conversation();
  OLLOG_DEBUG("创建会话: " + std::to_string(code));
}

bool OLVoiceChatManager::connect(const std::string& apiKey,
                                 const std::optional<std::string>& dialogId, DialogMode mode,
                                 const MultiModalRequestParam& multimodalParams,
                                 const std::optional<std::string>& taskId) {
  const std::optional<std::string> folder = workspace();
  if (!folder) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An absent id keeps the one from an earlier connect, so that dialog id is sent again; an
    // empty string clears it and leaves "dialog_id" out.
    if (dialogId) dialogId_ = *dialogId;
    dialogMode_ = mode;
  }
  // The outcome, read only when the work ran inline (the caller is on the queue itself); queued
  // work reports true whatever comes of it later.
  struct Outcome {
    std::atomic<bool> ok{true};
    std::atomic<bool> ranInline{false};
  };
  // Shared rather than on the stack, because queued work may write to it after connect has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  const std::thread::id caller = std::this_thread::get_id();
  std::weak_ptr<OLVoiceChatManager> weak = weak_from_this();
  runOnConversationQueue([weak, outcome, caller, apiKey, workspace = *folder, taskId, mode,
                          parameters = multimodalParams.parameters()] {
    // Equal thread ids mean the work is running inside this very call, so `ok` is final by the
    // time it is read below. On another thread the result may still be pending, and connect
    // answers true.
    outcome->ranInline.store(std::this_thread::get_id() == caller);
    auto self = weak.lock();
    if (!self || !self->connectWork(apiKey, workspace, taskId, mode, parameters))
      outcome->ok.store(false);
  });
  return outcome->ranInline.load() ? outcome->ok.load() : true;
}

// Returns true only when the engine answers kSuccess. The switches are loaded here and not in
// connect, so a change made while the work waits in the queue still counts.
bool OLVoiceChatManager::connectWork(const std::string& apiKey, const std::string& workspace,
                                     const std::optional<std::string>& taskId, DialogMode mode,
                                     const convjson::Value& parameters) {
  createConversation();

  OLVoiceChatConnectSettings settings;
  settings.apiKey = apiKey;
  settings.workspace = workspace;
  settings.url = url_;
  settings.chainMode = chainMode_;
  settings.protocolVersion = protocolVersion;
  settings.appId = appId_;
  settings.workspaceId = workspaceId_;
  settings.channelMode = channelMode_;
  settings.useInternalAEC = wsUseInternalAEC.load();
  // Must stay outside the locked block below: debugPath() takes mutex_ itself, and std::mutex
  // can't be locked twice by one thread.
  settings.debugPath = debugPath();
  settings.debug = debug.load();
  settings.taskId = taskId;
  settings.useInternalVAD = wsUseInternalVAD.load();
  settings.kwsAwakeTimeoutMs = kwsAwakeTimeout.load();
  settings.mode = mode;
  settings.soundLevelEvents = recordingVolumeWanted.load();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings.model = model_;
    settings.enableKWS = kwsEnabled_;
    settings.independentKwsMode = independentKwsMode_;
    settings.kwsWordList = kwsWordList_;
    settings.dialogId = dialogId_;
  }
  convjson::Value config = BuildVoiceChatConnectConfig(settings);
  // The check also protects the configuration: JsonCpp's operator[] on a mutable value inserts a
  // null member for a missing name, so an unguarded lookup would add keys just by logging.
  if (VoiceChatConnectWritesWordList(settings)) {
    OLLOG_DEBUG("set kws wake words: " +
                convsdk::json::WriteCompact(config["key_words_spotting_attributes"]["word_list"]));
  }
  // Merged last so that request parameters win over the built values; a "mode" among them replaces
  // even "kws_duplex".
  MergeVoiceChatRequestParameters(&config, parameters);
  // Serialised before the masking below, which alters only a copy; the engine gets the real key.
  const std::optional<std::string> text = toUTF8String(config);

  // The log line carries the key masked.
  convjson::Value shown = config;
  if (shown["apikey"].isString()) shown["apikey"] = convsdk::MaskSecret(shown["apikey"].asString());
  // One console line: the compact form of what goes to the engine.
  OLLOG_INFO("ws request:: " + convsdk::ShortText(convsdk::json::WriteCompact(shown)));

  if (!text) {
    // Refused here, with the cause: the engine would only hear of a missing configuration.
    std::string why;
    (void)convsdk::json::IsWritable(config, &why);
    const int32_t code = convsdk::kInvalidParameters;
    const std::string cause =
        "the connect configuration cannot be written as JSON (" + why +
        "): ids and request parameters must be UTF-8 text, numbers finite";
    OLLOG_ERROR("ws connect refused: " + cause);
    conversationFailed(OLError("VoiceChat." + std::to_string(code),
                               VoiceChatFailureMessage(code, cause.c_str(), nullptr)));
    return false;
  }
  // Starts false, so a bridge that returns without setting it counts as not having asked the
  // engine.
  bool reachedEngine = false;
  const int32_t code = conversation_->connect(text->c_str(), &reachedEngine);
  OLLOG_INFO("连接会话: " + std::to_string(code));
  // The code alone, as a line of the console's one shape (debug: the line above says it).
  OLCONSOLE(debug, std::to_string(code));
  // The engine reports each failed start once through its failure event, with the cause;
  // only a refusal before it was asked, and a second start of a running dialog, are told
  // here.
  if (code != convsdk::kSuccess && (!reachedEngine || code == convsdk::kAlreadyInvoked)) {
    // kAlreadyInvoked is tested first because it is reported whether or not the engine was
    // reached. Any other code arriving here came with reachedEngine false, which is what the
    // second text describes.
    const char* cause = code == convsdk::kAlreadyInvoked
                            ? "the dialog is running already; stop it before starting it again"
                            : "the dialog's engine is not available";
    conversationFailed(OLError("VoiceChat." + std::to_string(code),
                               VoiceChatFailureMessage(code, cause, nullptr)));
  }
  return code == convsdk::kSuccess;
}

void OLVoiceChatManager::disconnect(std::function<void()> done) {
  // Needs a living shared owner, so this can't be called from a destructor: shared_from_this would
  // throw there.
  std::shared_ptr<OLVoiceChatManager> self = shared_from_this();
  // `mutable` lets the task reset its own captured reference. Called on the queue itself, the task
  // runs inline, so `done` has run before disconnect returns.
  runOnConversationQueue([self, done = std::move(done)]() mutable {
    OLLOG_DEBUG("disconnect started");
    const int32_t code = self->conversation_->disconnect();
    OLLOG_DEBUG("disconnect finished: " + std::to_string(code));
    // The last holder ends the engine session here, before `done` says the teardown is over.
    self.reset();
    // The session may be gone by now; `done` is a capture of its own, and no member may be used
    // from here on.
    if (done) done();
  });
}
