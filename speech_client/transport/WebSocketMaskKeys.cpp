/*
 * Deals out 4-byte masking keys from a pool; Next refills it once fewer than 4 bytes remain, and
 * used_ starts at kPoolBytes, so the first call fills it.
 */
#include "speech_client/transport/WebSocketMaskKeys.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace transport {

WsMaskKeyPool::~WsMaskKeyPool() { OPENSSL_cleanse(pool_, sizeof(pool_)); }

bool WsMaskKeyPool::Refill() {
  if (RAND_bytes(pool_, static_cast<int>(sizeof(pool_))) != 1) {
    size_t got = 0;
    while (got < sizeof(pool_)) {
      const ssize_t r = ::getrandom(pool_ + got, sizeof(pool_) - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (errno != EINTR) {
        return false;
      }
    }
  }
  // Reached only on success, so after a failed refill the next call tries again.
  used_ = 0;
  ++refills_;
  return true;
}

bool WsMaskKeyPool::Next(uint8_t key[4]) {
  if (used_ + 4 > sizeof(pool_) && !Refill()) return false;
  std::memcpy(key, pool_ + used_, 4);
  used_ += 4;
  return true;
}

}  // namespace transport
