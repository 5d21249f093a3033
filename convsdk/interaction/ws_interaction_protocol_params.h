#ifndef CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_PARAMS_H_
#define CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_PARAMS_H_

// The pure half of the WebSocket protocol: how the connect configuration becomes request
// parameters for each protocol flavour, how the event relay is registered, and how the
// parameter updates and the JSON of the two structured commands are read. Nothing here
// touches a thread or a lock; the protocol (ws_interaction_protocol.h) calls these with
// its own locking. Every log line starts with the owner handle "[%p]".

#include <cstdint>
#include <string>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/engine/qsp_config.h"
#include "convsdk/utils/json_utils.h"
#include "speech_client/qsp_event.h"

class IQspRequestParam;
class QspRequest;

namespace convsdk {

// Where the mapping writes: the request's parameter setters. Lent for one call.
class WsRequestParamSink {
 public:
  virtual ~WsRequestParamSink() = default;
  virtual int SetParam(const char* key, const char* value) = 0;
  virtual int SetExtendConfig(const char* name, convjson::Value value) = 0;
  virtual int SetExtendRuleConfig(convjson::Value rule) = 0;
  virtual void SetTimeoutOnRecv(int ms) = 0;
};

// The request itself as a sink; `request` must outlive the sink.
class QspRequestSink : public WsRequestParamSink {
 public:
  explicit QspRequestSink(QspRequest* request) : request_(request) {}
  int SetParam(const char* key, const char* value) override;
  int SetExtendConfig(const char* name, convjson::Value value) override;
  int SetExtendRuleConfig(convjson::Value rule) override;
  void SetTimeoutOnRecv(int ms) override;

 private:
  QspRequest* const request_;
};

// A request's parameter object as a sink (the same setters the request forwards to).
class QspRequestParamSink : public WsRequestParamSink {
 public:
  explicit QspRequestParamSink(IQspRequestParam* param) : param_(param) {}
  int SetParam(const char* key, const char* value) override;
  int SetExtendConfig(const char* name, convjson::Value value) override;
  int SetExtendRuleConfig(convjson::Value rule) override;
  void SetTimeoutOnRecv(int ms) override;

 private:
  IQspRequestParam* const param_;
};

// What the mapping takes from the engine beside the service configuration.
struct WsConnectSettings {
  int mode = kModeTapToTalk;           // ConvMode of the dialog
  int recv_timeout_ms = 0;             // engine configuration "recv_timeout"; 0: not set
  uint64_t ping_interval_ms = 0;       // 0: none
  uint64_t heartbeat_interval_ms = 0;  // 0: none; sent with protocol version 3 only
  std::string sdk_version;             // "SdkVersion"
  void* owner = nullptr;               // "[%p]" of the log lines
};

// "tap2talk" for mode 0, "duplex" for 1 and 3 (keyword duplex speaks duplex to the
// service), "push2talk" for 2; null for any other mode.
const char* ModeParamText(int mode);

// Sets every request parameter of the connect configuration for `config`'s protocol
// version, then the custom rule and the extend parameters (objects and strings only).
void ApplyConnectParams(const QspConfig& config, const WsConnectSettings& settings,
                        WsRequestParamSink* sink);

// Registers `relay` with `user` in all 20 slots of `table`.
void RegisterRelay(QspSpeechCallback* table, QspEventHandler relay, void* user);

// Which members of an update reach the extend parameters.
enum class ExtendUpdateKind {
  kObjectsOnly,  // parameter updates: a member of a listed name that is an object
  kAnyNonNull,   // information updates: a member of a listed name that is not null
};

// For each listed extend-parameter name N of `config`, takes `source`[N] when it qualifies
// for `kind`, stores it in `config` and passes it to `sink` (null: no request to pass it
// to). Names not yet listed are never touched. Returns how many members were applied.
int ApplyExtendUpdates(const convjson::Value& source, ExtendUpdateKind kind, QspConfig* config,
                       WsRequestParamSink* sink, void* owner);

// The custom-parameter update on a parsed object: "qsp_rule" (an object) becomes the custom
// rule; the member names of "qsp_params" (an object) join the name list, then its object
// members are applied as by ApplyExtendUpdates.
void ApplyCustomParameters(const convjson::Value& root, QspConfig* config, WsRequestParamSink* sink,
                           void* owner);

// The request-to-respond members, read from the host's JSON text.
struct RespondRequest {
  std::string type;        // "RespondType" when not empty
  std::string text;        // "RespondText" when not empty
  std::string extra_info;  // "ExtraInfo" (compact JSON of an object member) when not empty
  std::string whole;       // "RequestToRespondParams": the input text
};
// False (nothing read) when `json` is not JSON.
bool ParseRespondRequest(const std::string& json, RespondRequest* out);
// Sets the request-to-respond parameters on `sink` ("RespondType", "RespondText",
// "ExtraInfo" only when not empty; "RequestToRespondParams" always).
void ApplyRespondRequest(const RespondRequest& request, WsRequestParamSink* sink);

// The avatar-state values, in the order seq_id, from_state, to_state.
struct AvatarState {
  int64_t seq_id = 0;
  int64_t from_state = 0;
  int64_t to_state = 0;
};
// Reads the three values from the top level when all three are there and not null, else
// from "payload" of a document whose "header"."name" is "AvatarStateChanged". In the chosen
// place they must be all integers or all decimal strings. False when `json` is not JSON or
// yields no values.
bool ParseAvatarState(const std::string& json, AvatarState* out);

// The timeout of each posted message id (ms) and the name its log lines use.
int WsCallTimeoutMs(int what);
const char* WsCallName(int what);

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_WS_INTERACTION_PROTOCOL_PARAMS_H_
