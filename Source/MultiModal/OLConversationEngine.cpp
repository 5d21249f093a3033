/*
 * Puts the real conversation object behind an abstract engine interface and decides which factory
 * makes such engines. A caller asks current() for the factory and creates an engine from it with
 * its callbacks and user data, after which each call passes straight through to the wrapped
 * object. The engine ends itself through its destroy call. The factory choice is the one piece of
 * shared state here, and a mutex guards it.
 */
#include "Source/MultiModal/OLConversationEngine.h"

#include <mutex>
#include <utility>

#include "convsdk/engine/conversation.h"

namespace {

// Forwards to one convsdk::Conversation.
class ConvsdkConversationEngine final : public OLConversationEngine {
 public:
  explicit ConvsdkConversationEngine(convsdk::Conversation* conversation)
      : conversation_(conversation) {}

  // The wrapper lives exactly as long as the conversation it forwards to. On any code but success
  // both stay usable and the caller may try again; after success the pointer must not be touched,
  // by this caller or another thread.
  int DestroyConversation() override {
    const int ret = conversation_->DestroyConversation();
    if (ret == convsdk::kSuccess) delete this;
    // Reads a local, so it is still valid after the delete above.
    return ret;
  }
  int Connect(const char* json) override { return conversation_->Connect(json); }
  int Disconnect() override { return conversation_->Disconnect(); }
  int Interrupt() override { return conversation_->Interrupt(); }
  int SendAudioData(const unsigned char* data, unsigned long len, convsdk::EncoderType type,
                    unsigned long long timestamp_ms) override {
    return conversation_->SendAudioData(data, len, type, timestamp_ms);
  }
  int SendRefData(const unsigned char* data, unsigned long len,
                  unsigned long long timestamp_ms) override {
    return conversation_->SendRefData(data, len, timestamp_ms);
  }
  int SendResponseData(const char* json) override { return conversation_->SendResponseData(json); }
  int GetResponse(const char* json) override { return conversation_->GetResponse(json); }
  int UpdateMessage(const char* json) override { return conversation_->UpdateMessage(json); }
  int SetAction(convsdk::ConvAction action, const unsigned char* data, unsigned long len) override {
    return conversation_->SetAction(action, data, len);
  }
  int GetState(convsdk::StateType type) override { return conversation_->GetState(type); }
  const char* GetParameter(const char* name) override { return conversation_->GetParameter(name); }
  void* Handle() override { return conversation_; }

 private:
  // Private, so outside code cannot delete a wrapper while its conversation is still running.
  ~ConvsdkConversationEngine() override = default;

  convsdk::Conversation* const conversation_;
};

class ConvsdkConversationEngineFactory final : public OLConversationEngineFactory {
 public:
  OLConversationEngine* CreateConversation(OLConversationEventCallback on_event,
                                           convsdk::ConvEventTrackCallback on_log,
                                           void* user_data) override {
    // The caller receives a raw pointer and owes it a successful DestroyConversation; no smart
    // pointer may hold it with the default deleter.
    return new ConvsdkConversationEngine(
        convsdk::Conversation::CreateConversation(on_event, on_log, user_data));
  }
  const char* GetVersion() override { return convsdk::Conversation::GetVersion(); }
};

std::mutex g_factory_mutex;
std::shared_ptr<OLConversationEngineFactory> g_test_factory;  // guarded by g_factory_mutex

}  // namespace

std::shared_ptr<OLConversationEngineFactory> OLConversationEngineFactory::current() {
  {
    // The lock covers the check and the copy, so a factory replaced at this moment stays alive for
    // the caller that already got it.
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    if (g_test_factory) return g_test_factory;
  }
  // Stateless and never destroyed: engine instances may outlive every other object.
  static const auto* production = new std::shared_ptr<OLConversationEngineFactory>(
      std::make_shared<ConvsdkConversationEngineFactory>());
  return *production;
}

// Engines that exist already keep working with whatever made them; just later current() calls see
// the change.
void OLConversationEngineFactory::setForTest(std::shared_ptr<OLConversationEngineFactory> factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_test_factory = std::move(factory);
}
