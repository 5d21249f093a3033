#ifndef CONVSDK_INTERACTION_INTERACTION_PROTOCOL_H_
#define CONVSDK_INTERACTION_INTERACTION_PROTOCOL_H_

// The engine's one way to the dialog service, whatever the transport: the facade
// `InteractionProtocol` holds a chain implementation derived from `BaseInteractionProtocol`
// (the WebSocket protocol on chain 0, the RTC protocol on chain 1). Service events come back
// through the `IntProListener` the policy registers at Initialize.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/qsp_config.h"

namespace convsdk {

class ConvEngine;
class ConvEvent;

// The policy's event callback; copied by value. `callback` is called with every event of
// the protocol and `engine` as second argument, on the thread that delivers the event; the
// event is valid only during the call.
struct IntProListener {
  void (*callback)(ConvEvent* event, void* engine) = nullptr;
  ConvEngine* engine = nullptr;
};

// A chain implementation. Every operation but the two getters returns a result code of
// conv_codes.h. Not copyable. The derived Initialize stores the engine, the listener and a
// copy of the configuration and sets `protocol_state` to 1.
class BaseInteractionProtocol {
 public:
  BaseInteractionProtocol();
  virtual ~BaseInteractionProtocol();
  BaseInteractionProtocol(const BaseInteractionProtocol&) = delete;
  BaseInteractionProtocol& operator=(const BaseInteractionProtocol&) = delete;

  virtual int Initialize(const IntProListener& listener, const QspConfig& config,
                         ConvEngine* engine) = 0;
  // Ends the protocol; its threads are joined before it returns.
  virtual int Release(bool force) = 0;
  virtual int Connect(const QspConfig& config, ConvMode mode) = 0;
  virtual int Start(const QspConfig& config, ConvMode mode) = 0;
  virtual int Stop() = 0;
  // Sends one binary frame synchronously on the calling thread; the caller keeps `data`.
  virtual int SendData(char* data, int length) = 0;
  virtual int SendHumanSpeech() = 0;
  virtual int StopHumanSpeech() = 0;
  virtual int CancelHumanSpeech() = 0;
  virtual int SendHumanRequestToSpeak(std::string action) = 0;
  virtual int SendHumanListeningStarted() = 0;
  virtual int SendHumanListeningEnded() = 0;
  virtual int SendRequestToRespond(std::string json) = 0;
  virtual int SendAvatarStateChanged(std::string json) = 0;
  virtual int ParseAndPushResponse(std::string json) = 0;
  virtual int UpdateParameters(std::string json) = 0;
  virtual int UpdateCustomParameters(std::string json) = 0;
  virtual int SetQspParameter(std::string name, std::string value) = 0;
  virtual int UpdateInfo(std::string json) = 0;
  virtual int UpdateCustomMessage(std::string json) = 0;
  // A Disconnect from another thread while Connect runs: a connection attempt in progress
  // ends at once, and a later one in this protocol fails without trying. Any thread.
  virtual void AbortConnect() {}
  // The registered listener; valid while this object lives.
  virtual IntProListener* GetListener() { return &listener; }
  virtual ConvEngine* GetConvEngine() { return conv_engine; }

 protected:
  std::mutex protocol_mutex;  // serialises the derived protocol's public calls
  ConvEngine* conv_engine = nullptr;
  QspConfig qsp_config;
  IntProListener listener;
  std::atomic<int32_t> protocol_state{0};  // values belong to each derived protocol
  int32_t result_code = 0;                 // last worker result of the derived protocol
};

// Makes the implementation for `chain` (0 WebSocket, 1 RTC) with the engine's log owner;
// null when the chain has none (or it has not been built into this library yet). The one
// place that knows the concrete protocol classes.
std::unique_ptr<BaseInteractionProtocol> CreateInteractionProtocolImpl(int chain,
                                                                       ConvEngine* engine);

// The facade, a member of the engine. Initialize, Release and destruction run on the
// engine's threads while no other lifecycle call is in flight (the engine's command order
// guarantees it). The forwarders may run at any time from the engine thread, the policy
// thread and the echo canceller's worker (SendData): each works on its own reference to the
// implementation, so a Release meanwhile never frees it under a running call.
class InteractionProtocol {
 public:
  InteractionProtocol() = default;
  // Deletes a remaining implementation without releasing it (once no call holds it).
  ~InteractionProtocol();
  InteractionProtocol(const InteractionProtocol&) = delete;
  InteractionProtocol& operator=(const InteractionProtocol&) = delete;

  // Reads the chain from the engine's configuration, replaces any implementation held (chain
  // 0 WsInteractionProtocol, 1 RtcInteractionProtocol, CreateInteractionProtocolImpl) and
  // initialises the new one. Returns its Initialize result, 0 when the chain has none.
  int Initialize(const IntProListener& listener, const QspConfig& config, ConvEngine* engine);
  // Releases the implementation and drops it; nothing without one.
  void Release(bool force);

  // Forwarders. Without an implementation the first group returns 350
  // (kNoInteractionProtocol), SendData, ParseAndPushResponse, UpdateParameters and
  // UpdateCustomParameters return 0.
  int Connect(const QspConfig& config, ConvMode mode);
  int Start(const QspConfig& config, ConvMode mode);
  int Stop();
  int SendHumanSpeech();
  int StopHumanSpeech();
  int CancelHumanSpeech();
  int SendHumanRequestToSpeak(std::string action);
  int SendHumanListeningStarted();
  int SendHumanListeningEnded();
  int SendRequestToRespond(std::string json);
  int SendAvatarStateChanged(std::string json);
  int SetQspParameter(std::string name, std::string value);
  int UpdateInfo(std::string json);
  int UpdateCustomMessage(std::string json);
  int SendData(char* data, int length);
  int ParseAndPushResponse(std::string json);
  int UpdateParameters(std::string json);
  int UpdateCustomParameters(std::string json);
  void AbortConnect();

  // The listener of the implementation, as it stood after its Initialize; null without an
  // implementation. The record belongs to the facade and stays readable while the engine
  // lives.
  IntProListener* GetListener();
  bool HasImplementation() const;
  int GetChainMode() const { return chain_mode.load(); }

 private:
  // The implementation for one call, or null.
  std::shared_ptr<BaseInteractionProtocol> Snapshot() const;

  std::atomic<int32_t> chain_mode{kChainModeWebsocket};  // set by Initialize
  mutable std::mutex protocol_mutex_;  // guards `protocol` (the pointer, not the calls)
  std::shared_ptr<BaseInteractionProtocol> protocol;
  IntProListener listener_;  // written by Initialize only
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_INTERACTION_PROTOCOL_H_
