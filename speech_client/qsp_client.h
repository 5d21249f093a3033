#ifndef SPEECH_CLIENT_QSP_CLIENT_H_
#define SPEECH_CLIENT_QSP_CLIENT_H_

#include "speech_client/qsp_event.h"
#include "speech_client/qsp_request.h"
#include "speech_client/qsp_request_generator.h"

// Entry to the speech service client: creates a request for one protocol flavour (with
// parameters from an optional configuration file) and the request generators of the RTC
// chain. With `with_thread_locks` the process-wide TLS set-up is taken for the client's
// lifetime (reference-counted across clients). Thread-safe; the caller owns every object it
// gets.
class QspClient {
 public:
  explicit QspClient(bool with_thread_locks);
  ~QspClient();
  QspClient(const QspClient&) = delete;
  QspClient& operator=(const QspClient&) = delete;

  // Flavour 1, 2 and 3 requests. `config`: a configuration file path, or null for default
  // parameters (set them with SetParam). Null when the file cannot be read. `callback` (and
  // `user`, flavour 3's "[%p]" tag) are not owned and must outlive the request.
  QspRequest* createDuplexConversationRequest(QspSpeechCallback* callback, const char* config);
  QspRequest* createDuplexConversationRequestV2(QspSpeechCallback* callback, const char* config);
  QspRequest* createCorvaneConversationRequest(QspSpeechCallback* callback, const char* config,
                                               void* user);
  // `version` 3: CorvaneRequestGenerator; any other value: DuplexRequestGeneratorV2.
  QspRequestGenerator* createNetProtocolGenerator(int version);

 private:
  QspRequest* Create(QspSpeechCallback* callback, const char* config, int mode, void* user);

  const bool with_thread_locks_;
};

#endif  // SPEECH_CLIENT_QSP_CLIENT_H_
