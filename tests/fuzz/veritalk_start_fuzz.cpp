// Veritalk::start's input refusals: the API key, the URL (its strict parse and the plain-text
// rule), ids, model and request parameters, as a host hands them over. The input is the
// texts separated by NUL: key, URL, workspace id, app id, dialog id, task id, model, then a
// JSON text spread over the request parameters; its first byte picks the chain and which
// optional texts are given. Only refused starts are run through Veritalk::start (a start
// that passes would connect; its URL is never dialled here); every input goes through the
// refusal check itself.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Source/MultiModal/MultiModalRequestParam.h"
#include "Source/MultiModal/NativeConversation.h"
#include "Source/MultiModal/Veritalk.h"
#include "Source/MultiModal/VeritalkInputLimits.h"
#include "convsdk/utils/json_utils.h"
#include "fuzz_quiet.h"
#include "speech_client/websocket_url.h"

namespace {

std::vector<std::string> Fields(const std::string& input, size_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() + 1 < count) {
    const size_t nul = input.find('\0', pos);
    if (nul == std::string::npos) break;
    out.push_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }
  out.push_back(pos <= input.size() ? input.substr(pos) : std::string());
  while (out.size() < count) out.emplace_back();
  return out;
}

MultiModalRequestParam ParamsFrom(const std::string& text) {
  MultiModalRequestParam params;
  convjson::Value root;
  if (!convsdk::json::Parse(text, &root)) {
    MultiModalRequestParam::CustomInput input;
    input.text = text;
    params.customInput = std::move(input);
    return params;
  }
  if (!root.isObject()) {
    params.bizParams = MultiModalRequestParam::BizParams(root, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt, std::nullopt);
    return params;
  }
  MultiModalRequestParam::UpStream up;
  up.passThroughParams = MultiModalRequestParam::PassThroughParams();
  for (const std::string& name : root.getMemberNames()) (*up.passThroughParams)[name] = root[name];
  params.upStream = std::move(up);
  const convjson::Value& user = root["userId"];
  if (user.isString()) {
    MultiModalRequestParam::ClientInfo info;
    info.userId = user.asString();
    params.clientInfo = std::move(info);
  }
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::vector<std::string> f =
      Fields(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), 8);
  const ChainMode chain = (flags & 1) ? ChainMode::RTC : ChainMode::WebSocket;
  const std::optional<std::string> url =
      (flags & 2) ? std::nullopt : std::optional<std::string>(f[1]);
  const std::optional<std::string> dialogId =
      (flags & 4) ? std::optional<std::string>(f[4]) : std::nullopt;
  const std::optional<std::string> taskId =
      (flags & 8) ? std::optional<std::string>(f[5]) : std::nullopt;
  const MultiModalRequestParam params = ParamsFrom(f[7]);

  VeritalkStartInputs inputs;
  inputs.apiKey = &f[0];
  inputs.url = &url;
  inputs.workSpaceId = &f[2];
  inputs.appId = &f[3];
  inputs.dialogId = &dialogId;
  inputs.taskId = &taskId;
  inputs.model = &f[6];
  inputs.params = &params;
  inputs.webSocketChain = chain == ChainMode::WebSocket;
  const std::optional<std::string> refused = VeritalkStartRefusal(inputs);
  // The start refusal and the engine's parse agree on every URL.
  if (url && !url->empty() && chain == ChainMode::WebSocket && !refused &&
      util::ServiceUrlRefusal(*url)) {
    __builtin_trap();
  }
  if (!refused) return 0;

  auto v = Veritalk::Create(url, chain, f[2], f[3], DialogMode::duplex);
  if (!f[6].empty()) v->setModel(f[6]);
  v->start(f[0], params, dialogId, taskId, [](bool ok, const std::optional<OLError>& error) {
    // A refused start never reports success, and always says why.
    if (ok || !error || !error->message() || error->message()->empty()) __builtin_trap();
  });
  v->stop();
  v.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (NativeConversation::pendingDestroys() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
