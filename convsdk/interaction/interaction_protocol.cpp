/*
 * Holds the current chain implementation behind a shared pointer and passes the engine's calls on
 * to it. Each forwarder takes its own reference through Snapshot() and makes its call with the
 * mutex released, so a long Connect holds up neither Release nor another forwarder. Initialize
 * installs an implementation only after that object's own Initialize has returned, and Release
 * takes it out of the member before ending it. Calls that arrive outside that span get a fallback
 * code.
 */
#include "convsdk/interaction/interaction_protocol.h"

#include <utility>

#include "convsdk/engine/conv_engine.h"
#include "convsdk/utils/log.h"

namespace convsdk {

namespace {
constexpr const char* kFacadeTag = "IntPro";
constexpr const char* kBaseTag = "BaseIntPro";
}  // namespace

BaseInteractionProtocol::BaseInteractionProtocol() = default;

BaseInteractionProtocol::~BaseInteractionProtocol() {
  logsdk::Log::i(kBaseTag, __LINE__, "BaseInteractionProtocol destructor");
  conv_engine = nullptr;
  logsdk::Log::i(kBaseTag, __LINE__, "BaseInteractionProtocol destructor done");
}

InteractionProtocol::~InteractionProtocol() {
  logsdk::Log::i(kFacadeTag, __LINE__, "InteractionProtocol destructor");
  // Dropped without Release: the engine releases it on its own thread before this.
  std::shared_ptr<BaseInteractionProtocol> last;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    // Moved out under the lock but destroyed after it, so the implementation's destructor never
    // runs while protocol_mutex_ is held.
    last = std::move(protocol);
  }
  last.reset();
  logsdk::Log::i(kFacadeTag, __LINE__, "InteractionProtocol destructor done");
}

std::shared_ptr<BaseInteractionProtocol> InteractionProtocol::Snapshot() const {
  // The returned copy raises the reference count, so the object outlives the caller's use of it
  // even if Release empties the member right after the lock is dropped.
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  return protocol;
}

bool InteractionProtocol::HasImplementation() const { return Snapshot() != nullptr; }

int InteractionProtocol::Initialize(const IntProListener& listener, const QspConfig& config,
                                    ConvEngine* engine) {
  const int32_t chain = engine != nullptr ? engine->GetConvConfig().GetConvChainMode()
                                          : static_cast<int32_t>(kChainModeWebsocket);
  // Stored before anything is made, so GetChainMode() reports the configured chain even when no
  // implementation exists for it.
  chain_mode.store(chain);
  std::shared_ptr<BaseInteractionProtocol> old;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    // From here until the new object is stored below, forwarders find no implementation and return
    // their fallback code.
    old = std::move(protocol);
  }
  old.reset();  // the first implementation goes before the second is made
  std::shared_ptr<BaseInteractionProtocol> created = CreateInteractionProtocolImpl(chain, engine);
  if (!created) return 0;
  // Runs without the lock, on an object no forwarder can reach yet. The result does not decide
  // whether the object is installed: after a non-zero return it is still held until Release or the
  // next Initialize.
  const int ret = created->Initialize(listener, config, engine);
  std::lock_guard<std::mutex> lock(protocol_mutex_);
  const IntProListener* own = created->GetListener();
  // Copied so that the pointer GetListener() hands out does not depend on the lifetime of the
  // implementation.
  listener_ = own != nullptr ? *own : listener;
  protocol = std::move(created);
  return ret;
}

void InteractionProtocol::Release(bool force) {
  std::shared_ptr<BaseInteractionProtocol> released;
  {
    std::lock_guard<std::mutex> lock(protocol_mutex_);
    // Emptying the member first turns new forwarders away at once, and a repeated Release finds
    // null and returns.
    released = std::move(protocol);
  }
  if (!released) return;
  // Called unlocked because it joins the protocol's threads: one of them waiting for
  // protocol_mutex_ could otherwise never finish.
  released->Release(force);
  // Freed here, or by the last forwarder still running on it.
}

// Both branches return from the enclosing method. `call` is evaluated only when there is an
// implementation, and `impl` keeps that object alive until the call has returned.
#define FORWARD_OR(code, call)                                  \
  do {                                                          \
    std::shared_ptr<BaseInteractionProtocol> impl = Snapshot(); \
    if (!impl) return code;                                     \
    return impl->call;                                          \
  } while (0)

void InteractionProtocol::AbortConnect() {
  // Reaches the object even while Connect is running on it, since the facade holds no lock during
  // a forwarded call.
  if (std::shared_ptr<BaseInteractionProtocol> impl = Snapshot()) impl->AbortConnect();
}

int InteractionProtocol::Connect(const QspConfig& config, ConvMode mode) {
  FORWARD_OR(kNoInteractionProtocol, Connect(config, mode));
}
int InteractionProtocol::Start(const QspConfig& config, ConvMode mode) {
  FORWARD_OR(kNoInteractionProtocol, Start(config, mode));
}
int InteractionProtocol::Stop() { FORWARD_OR(kNoInteractionProtocol, Stop()); }
int InteractionProtocol::SendHumanSpeech() {
  FORWARD_OR(kNoInteractionProtocol, SendHumanSpeech());
}
int InteractionProtocol::StopHumanSpeech() {
  FORWARD_OR(kNoInteractionProtocol, StopHumanSpeech());
}
int InteractionProtocol::CancelHumanSpeech() {
  FORWARD_OR(kNoInteractionProtocol, CancelHumanSpeech());
}
int InteractionProtocol::SendHumanRequestToSpeak(std::string action) {
  FORWARD_OR(kNoInteractionProtocol, SendHumanRequestToSpeak(std::move(action)));
}
int InteractionProtocol::SendHumanListeningStarted() {
  FORWARD_OR(kNoInteractionProtocol, SendHumanListeningStarted());
}
int InteractionProtocol::SendHumanListeningEnded() {
  FORWARD_OR(kNoInteractionProtocol, SendHumanListeningEnded());
}
int InteractionProtocol::SendRequestToRespond(std::string json) {
  FORWARD_OR(kNoInteractionProtocol, SendRequestToRespond(std::move(json)));
}
int InteractionProtocol::SendAvatarStateChanged(std::string json) {
  FORWARD_OR(kNoInteractionProtocol, SendAvatarStateChanged(std::move(json)));
}
int InteractionProtocol::SetQspParameter(std::string name, std::string value) {
  FORWARD_OR(kNoInteractionProtocol, SetQspParameter(std::move(name), std::move(value)));
}
int InteractionProtocol::UpdateInfo(std::string json) {
  FORWARD_OR(kNoInteractionProtocol, UpdateInfo(std::move(json)));
}
int InteractionProtocol::UpdateCustomMessage(std::string json) {
  FORWARD_OR(kNoInteractionProtocol, UpdateCustomMessage(std::move(json)));
}
// This group falls back to 0, so a caller cannot tell from the result that a frame was dropped for
// want of an implementation.
int InteractionProtocol::SendData(char* data, int length) { FORWARD_OR(0, SendData(data, length)); }
int InteractionProtocol::ParseAndPushResponse(std::string json) {
  FORWARD_OR(0, ParseAndPushResponse(std::move(json)));
}
int InteractionProtocol::UpdateParameters(std::string json) {
  FORWARD_OR(0, UpdateParameters(std::move(json)));
}
int InteractionProtocol::UpdateCustomParameters(std::string json) {
  FORWARD_OR(0, UpdateCustomParameters(std::move(json)));
}

#undef FORWARD_OR

IntProListener* InteractionProtocol::GetListener() {
  return HasImplementation() ? &listener_ : nullptr;
}

}  // namespace convsdk
