#ifndef SPEECH_CLIENT_SSL_VEK_H_
#define SPEECH_CLIENT_SSL_VEK_H_

#include <pthread.h>

#include <mutex>

// The process-wide TLS thread set-up of the client. Reference-counted: the first
// set-up creates the mutex, each clean-up releases one reference and the last one destroys
// it, so one client's teardown never removes it from under another.
// Both operations must be called under global_lock.
class SSL_VEK {
 public:
  static std::mutex global_lock;
  static pthread_mutex_t* mutex_buf;  // guarded by global_lock; null when not set up

  // Takes a reference; 1 when this call created the mutex, 0 when it existed already (or
  // could not be made).
  static int thread_setup();
  // Drops a reference; 1 when this call destroyed the mutex, 0 otherwise.
  static int thread_cleanup();
  // References held (tests).
  static int references();

 private:
  static int references_;  // guarded by global_lock
};

#endif  // SPEECH_CLIENT_SSL_VEK_H_
