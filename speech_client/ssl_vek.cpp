/*
 * Keeps a count and one heap mutex in static members; thread_setup raises the count even when it
 * makes no mutex, so each call needs its own thread_cleanup.
 */
#include "speech_client/ssl_vek.h"

#include <new>

std::mutex SSL_VEK::global_lock;
pthread_mutex_t* SSL_VEK::mutex_buf = nullptr;
int SSL_VEK::references_ = 0;

int SSL_VEK::thread_setup() {
  ++references_;
  if (mutex_buf != nullptr) return 0;
  pthread_mutex_t* m = new (std::nothrow) pthread_mutex_t;
  if (m == nullptr) return 0;
  if (pthread_mutex_init(m, nullptr) != 0) {
    delete m;
    return 0;
  }
  mutex_buf = m;
  return 1;
}

int SSL_VEK::thread_cleanup() {
  // An unmatched clean-up leaves the count at zero instead of making it negative.
  if (references_ > 0) --references_;
  if (references_ > 0 || mutex_buf == nullptr) return 0;
  pthread_mutex_destroy(mutex_buf);
  delete mutex_buf;
  mutex_buf = nullptr;
  return 1;
}

int SSL_VEK::references() { return references_; }
