/*
 * Reads plain bytes from a stream while keeping count of those left. The count is taken once, at
 * construction, and then lowered by ReadBytes, so nothing else may read from the stream in
 * between.
 */
#include "common/engine_core/util/image_reader.h"

#include <limits>

namespace quor {

namespace {

// Asks the stream buffer directly, because a failed seekg would set the failbit on a stream that
// merely cannot seek.
int64_t BytesLeft(std::istream& is) {
  std::streambuf* buf = is.rdbuf();
  if (buf == nullptr || !is.good()) return -1;
  const std::streampos cur = buf->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
  if (cur == std::streampos(-1)) return -1;
  const std::streampos end = buf->pubseekoff(0, std::ios_base::end, std::ios_base::in);
  buf->pubseekpos(cur, std::ios_base::in);
  if (end == std::streampos(-1) || end < cur) return -1;
  return static_cast<int64_t>(end - cur);
}

}  // namespace

ImageReader::ImageReader(std::istream& is) : is_(is), left_(BytesLeft(is)) {
  if (!is.good()) ok_ = false;
}

bool ImageReader::Fits(uint64_t count, uint64_t item_bytes) const {
  // Without this test, 2^62 items of 4 bytes would wrap to 0 and seem to fit.
  if (item_bytes != 0 && count > std::numeric_limits<uint64_t>::max() / item_bytes) return false;
  if (left_ < 0) return true;
  return count * item_bytes <= static_cast<uint64_t>(left_);
}

bool ImageReader::ReadBytes(void* dst, uint64_t n) {
  if (!ok_) return false;
  if (n == 0) return true;
  if ((left_ >= 0 && n > static_cast<uint64_t>(left_)) ||
      n > static_cast<uint64_t>(std::numeric_limits<std::streamsize>::max())) {
    ok_ = false;
    return false;
  }
  is_.read(static_cast<char*>(dst), static_cast<std::streamsize>(n));
  if (is_.gcount() != static_cast<std::streamsize>(n)) {
    ok_ = false;
    return false;
  }
  if (left_ >= 0) left_ -= static_cast<int64_t>(n);
  return true;
}

}  // namespace quor
