#ifndef PLATFORM_HTTPS_TRANSFER_H_
#define PLATFORM_HTTPS_TRANSFER_H_

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/HttpsService.h"

namespace platform {

// One data task of the HTTPS service as libcurl runs it. Internal to the service; used only on
// its thread once handed over.
class HttpsTransfer {
 public:
  HttpsTransfer(HttpsRequest request, HttpsCompletion completion);
  ~HttpsTransfer();
  HttpsTransfer(const HttpsTransfer&) = delete;
  HttpsTransfer& operator=(const HttpsTransfer&) = delete;

  // Checks the request and makes the easy handle with every safety option set. Returns the
  // empty text on success, else why the request cannot be sent (nothing has been sent then).
  std::string Prepare();
  CURL* easy() const { return easy_.get(); }

  // The reply after libcurl reports `result` for this transfer.
  HttpsReply Finish(CURLcode result);
  // Calls the completion (once; later calls do nothing). Exceptions stay here.
  void Complete(HttpsReply reply);

 private:
  static size_t OnData(char* data, size_t size, size_t count, void* self);

  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  HttpsRequest request_;
  HttpsCompletion completion_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headers_;  // must outlive the transfer
  std::string reply_;
  bool reply_too_large_ = false;
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

// True for a non-empty HTTP token (RFC 9110): method and header names.
bool IsHttpToken(const std::string& text);
// True when a header value can be sent as one line: no CR, LF or NUL.
bool IsHeaderValueSafe(const std::string& text);

}  // namespace platform

#endif  // PLATFORM_HTTPS_TRANSFER_H_
