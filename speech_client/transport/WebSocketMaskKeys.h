#ifndef SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASKKEYS_H_
#define SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASKKEYS_H_

#include <cstddef>
#include <cstdint>

namespace transport {

// Masking keys for one connection's frames: every key is 4 fresh bytes of a CSPRNG
// (OpenSSL's RAND_bytes, the kernel's getrandom when that fails), drawn from a pool that is
// refilled a few hundred bytes at a time, so a frame pays for no random-generator call of
// its own. No key bytes are ever handed out twice. Not thread-safe: the connection's frame
// lock guards it.
class WsMaskKeyPool {
 public:
  static constexpr size_t kPoolBytes = 256;  // 64 keys per refill

  WsMaskKeyPool() = default;
  ~WsMaskKeyPool();  // wipes the keys not handed out
  WsMaskKeyPool(const WsMaskKeyPool&) = delete;
  WsMaskKeyPool& operator=(const WsMaskKeyPool&) = delete;

  // The next key; false (key untouched) only when no random source answers.
  bool Next(uint8_t key[4]);
  // Refills so far (for tests).
  uint64_t Refills() const { return refills_; }

 private:
  bool Refill();

  uint8_t pool_[kPoolBytes] = {};
  size_t used_ = kPoolBytes;
  uint64_t refills_ = 0;
};

}  // namespace transport

#endif  // SPEECH_CLIENT_TRANSPORT_WEBSOCKETMASKKEYS_H_
