#ifndef SOURCE_MULTIMODAL_OLCONVERSATIONENGINE_H_
#define SOURCE_MULTIMODAL_OLCONVERSATIONENGINE_H_

// Internal: the engine API as the engine bridge (NativeConversation) uses it. The production
// implementation forwards every call to one convsdk::Conversation; tests install a factory of
// their own to run the API layer against a scripted engine. Nothing else of the API layer
// sees the engine.

#include <memory>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/audio_codec_types.h"
#include "convsdk/utils/conv_log_level.h"

namespace convsdk {
class ConvEvent;
}  // namespace convsdk

// One engine API instance. Calls, codes and threads are those of convsdk::Conversation:
// every call may come from any thread; events and log lines arrive through the callbacks given
// to the factory.
class OLConversationEngine {
 public:
  // Ends the instance. 0: the instance is gone (this object is deleted by the call itself);
  // 66: a connect is running somewhere in the process, the instance stays; 55: called on a
  // thread the engine owns, the instance stays.
  virtual int DestroyConversation() = 0;

  virtual int Connect(const char* json) = 0;
  virtual int Disconnect() = 0;
  virtual int Interrupt() = 0;
  virtual int SendAudioData(const unsigned char* data, unsigned long len, convsdk::EncoderType type,
                            unsigned long long timestamp_ms) = 0;
  virtual int SendRefData(const unsigned char* data, unsigned long len,
                          unsigned long long timestamp_ms) = 0;
  virtual int SendResponseData(const char* json) = 0;
  virtual int GetResponse(const char* json) = 0;
  virtual int UpdateMessage(const char* json) = 0;
  virtual int SetAction(convsdk::ConvAction action, const unsigned char* data,
                        unsigned long len) = 0;
  virtual int GetState(convsdk::StateType type) = 0;
  // The named parameter; may be null. Valid until the next GetParameter on this instance.
  virtual const char* GetParameter(const char* name) = 0;
  // The underlying engine object (the convsdk::Conversation for the production engine).
  virtual void* Handle() = 0;

 protected:
  // Only DestroyConversation ends an instance.
  virtual ~OLConversationEngine() = default;
};

using OLConversationEventCallback = void (*)(convsdk::ConvEvent* event, void* user_data);

// Makes engine API instances. Thread-safe.
class OLConversationEngineFactory {
 public:
  virtual ~OLConversationEngineFactory() = default;

  // A new instance (never null) that delivers events to `on_event` and log lines to `on_log`,
  // both with `user_data`.
  virtual OLConversationEngine* CreateConversation(OLConversationEventCallback on_event,
                                                   convsdk::ConvEventTrackCallback on_log,
                                                   void* user_data) = 0;
  // The kit's version text; valid for the life of the process.
  virtual const char* GetVersion() = 0;

  // The factory in force: the one a test installed, else the production one over
  // convsdk::Conversation. Thread-safe.
  static std::shared_ptr<OLConversationEngineFactory> current();
  // Installs `factory` for instances created from now on; null restores the production one.
  static void setForTest(std::shared_ptr<OLConversationEngineFactory> factory);
};

#endif  // SOURCE_MULTIMODAL_OLCONVERSATIONENGINE_H_
