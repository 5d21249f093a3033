/*
 * Creates the requests and protocol generators handed to callers. The three request methods differ
 * only in the mode and user value they pass to one shared builder. That builder takes its
 * parameter object from the configuration file or makes a default one of the mode's class, then
 * wraps it in a QspRequest. The client's constructor and destructor bracket the optional TLS
 * thread set-up under a lock common to all clients.
 */
#include "speech_client/qsp_client.h"

#include <exception>
#include <mutex>

#include "convsdk/utils/exception_with_string.h"
#include "convsdk/utils/log.h"
#include "speech_client/corvane_request_generator.h"
#include "speech_client/duplex_request_generator_v2.h"
#include "speech_client/duplex_v1_commands.h"
#include "speech_client/duplex_v2_commands.h"
#include "speech_client/request_config_reader.h"
#include "speech_client/ssl_vek.h"
#include "speech_client/task_protocol_commands.h"

using convsdk::logsdk::Log;

namespace {
constexpr const char* kTag = "QspClient";
}  // namespace

QspClient::QspClient(bool with_thread_locks) : with_thread_locks_(with_thread_locks) {
  // One lock serves every client, so one client's set-up cannot overlap another's clean-up.
  std::lock_guard<std::mutex> lock(SSL_VEK::global_lock);
  if (with_thread_locks_) {
    Log::d(kTag, __LINE__, "QspClient thread_setup ...");
    SSL_VEK::thread_setup();
  }
}

QspClient::~QspClient() {
  std::lock_guard<std::mutex> lock(SSL_VEK::global_lock);
  // The flag is const, so a client cleans up exactly when it has set up, and the two calls stay
  // paired.
  if (with_thread_locks_) {
    Log::d(kTag, __LINE__, "QspClient thread_cleanup ...");
    SSL_VEK::thread_cleanup();
  }
}

QspRequest* QspClient::Create(QspSpeechCallback* callback, const char* config, int mode,
                              void* user) {
  IQspRequestParam* param = nullptr;
  if (config != nullptr) {
    try {
      param = generateRequestFromConfig(config, mode, user);
    } catch (const util::ExceptionWithString& e) {
      // A refused file becomes a null result here; exceptions of other types pass on to the
      // caller.
      Log::e(kTag, __LINE__, "config file %s refused: %s (%d)", config, e.what(), e.getErrorcode());
      return nullptr;
    }
    if (param == nullptr) return nullptr;
  } else {
    Log::d(kTag, __LINE__, "config file is NULL, pls invoke setParam to set parameters");
    if (mode == 3) {
      param = new CorvaneRequestParam(user);
    } else if (mode == 2) {
      param = new DuplexRequestParamV2();
    } else {
      // Mode 1 lands here, as does any value other than 2 and 3; the mode is not checked.
      param = new DuplexRequestParam();
    }
  }
  // The request's controller takes ownership of the parameters, so nothing is left to free here.
  return new QspRequest(callback, param, user);
}

QspRequest* QspClient::createDuplexConversationRequest(QspSpeechCallback* callback,
                                                       const char* config) {
  return Create(callback, config, 1, nullptr);
}

QspRequest* QspClient::createDuplexConversationRequestV2(QspSpeechCallback* callback,
                                                         const char* config) {
  return Create(callback, config, 2, nullptr);
}

QspRequest* QspClient::createCorvaneConversationRequest(QspSpeechCallback* callback,
                                                        const char* config, void* user) {
  return Create(callback, config, 3, user);
}

QspRequestGenerator* QspClient::createNetProtocolGenerator(int version) {
  if (version == 3) return new CorvaneRequestGenerator();
  return new DuplexRequestGeneratorV2();
}
