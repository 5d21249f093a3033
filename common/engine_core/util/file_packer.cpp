/*
 * Gives in-memory streams over the members of a model pack, which it takes apart by fixed byte
 * offsets. A request by name loads the index through ReadPackInfo, finds the entry, reopens the
 * pack, reads the member into one reused buffer and copies it into a stream the packer keeps.
 * IsValidPack runs the same header and entry checks and also compares the members' MD5 digests.
 * For that it must come before the first lookup, since both paths set the same info_read_ flag.
 * Changing the pack name drops the open file and the index, but not the streams already handed
 * out.
 */
#include "common/engine_core/util/file_packer.h"

#include <md5.h>

#include <cstdint>
#include <cstring>
#include <locale>
#include <new>

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace quor {

const char kFilePackerIdentifier[] = "File Packer Identifier v1.0";

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/util/file_packer";

constexpr size_t kHeaderBytes = 888;
// An entry is the name, the digest and two 8-byte numbers: 256 + 32 + 8 + 8 = 304.
constexpr size_t kEntryBytes = 304;
constexpr size_t kHeadSizeOffset = 292;
constexpr size_t kTotalSizeOffset = 552;
constexpr size_t kCountOffset = 560;
constexpr size_t kIdentifierOffset = 596;
// Counts the closing zero byte as well, so a longer text that merely starts with the identifier
// does not match.
constexpr size_t kIdentifierBytes = 28;
constexpr size_t kNameBytes = 256;
constexpr size_t kMd5Bytes = 32;

// Adds up `bytes` bytes (at most 8), lowest first: 60 02 00 00 gives 0x60 + 2 * 256 = 608, the
// head size of a two-member pack. The cast to unsigned char keeps a byte of 0x80 or more from
// spreading its sign into the higher bits.
uint64_t LoadLe(const char* p, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return v;
}

// The text before the first zero byte of a fixed field.
std::string FieldText(const char* p, size_t bytes) {
  // A field filled to its last byte has no zero, as with a 32-character digest, and is then taken
  // whole.
  const void* zero = memchr(p, 0, bytes);
  return std::string(
      p, zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - p) : bytes);
}

// Writes the high half of each digest byte first, so 0x3A becomes "3a". The letters are lower
// case, and IsValidPack compares the text exactly, so a digest stored in upper case would not
// match.
std::string Md5Hex(const char* data, size_t size) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(data), size);
  uint8_t digest[MD5_DIGEST_LENGTH];
  MD5Final(digest, &ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * MD5_DIGEST_LENGTH);
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  return hex;
}

}  // namespace

FilePacker::FilePacker(const char* pack_name) {
  unknown_file_stream_.setstate(std::ios::failbit);
  streams_.reserve(4);
  if (pack_name != nullptr) SetPackName(pack_name);
}

FilePacker::~FilePacker() {
  ClosePackStream();
  for (auto& s : streams_) {
    s->clear();
    s->str(std::string());
  }
  streams_.clear();
}

int FilePacker::SetPackName(const char* name) {
  if (name == nullptr) {
    if (!pack_name_.empty()) return kOk;
    LogMessage("Information", "SetPackName", kSource, __LINE__) << "no valid pack name yet";
    return kNoName;
  }
  // Setting the same name again keeps the open file and the index, so it costs no second read.
  if (pack_name_ != name) {
    // An index read from another file must not serve this one.
    ClosePackStream();
    info_ = FilePackerInfo();
    info_read_ = false;
    pack_name_ = name;
  }
  return kOk;
}

int FilePacker::CheckPackName() {
  if (!pack_name_.empty()) return kOk;
  LogMessage("Warning", "CheckPackName", kSource, __LINE__) << "pack name is null, please set";
  return kNoName;
}

void FilePacker::ClosePackStream() {
  if (pack_stream_.is_open()) pack_stream_.close();
  // Closing does not remove the error bits, and a stream that still carries them would refuse
  // later reads and seeks.
  pack_stream_.clear();
}

bool FilePacker::OpenPackFile() {
  if (CheckPackName() != kOk) return false;
  if (!pack_stream_.is_open()) {
    // A FIFO, device or oversized file in the pack's place is refused before it is opened.
    if (convsdk::CheckInputFile(pack_name_, convsdk::limits::kMaxModelPackBytes, "model pack") ==
        convsdk::InputFileCheck::kRefused) {
      return false;
    }
    pack_stream_.clear();
    // The classic locale passes the bytes through unconverted whatever the global locale is, so
    // positions in the stream agree with the offsets in the index.
    pack_stream_.imbue(std::locale::classic());
    pack_stream_.open(pack_name_.c_str(), std::ios::in | std::ios::binary);
  }
  if (pack_stream_.good()) return true;
  ClosePackStream();
  LogMessage("Warning", "OpenPackFile", kSource, __LINE__)
      << "packed stream is broken, open failed";
  return false;
}

// Expects an open, good stream and checks from the outside in: identifier, total size, head size,
// entry table, then the range of each entry. Each check relies on the ones before it, so their
// order matters.
int FilePacker::ReadIndex(const char* op) {
  pack_stream_.seekg(0, std::ios::end);
  const std::streamoff end = pack_stream_.tellg();
  pack_stream_.seekg(0, std::ios::beg);
  header_.assign(kHeaderBytes, 0);
  // A file shorter than the header stops here, so the later subtraction of kHeaderBytes from the
  // file length cannot wrap.
  if (end < 0 || !pack_stream_.read(header_.data(), kHeaderBytes)) {
    ClosePackStream();
    LogMessage("Warning", op, kSource, __LINE__) << "packed stream is broken, name: " << pack_name_;
    return kStreamBroken;
  }
  const uint64_t file_length = static_cast<uint64_t>(end);
  const char* h = header_.data();
  if (strncmp(h + kIdentifierOffset, kFilePackerIdentifier, kIdentifierBytes) != 0) {
    ClosePackStream();
    LogMessage("Warning", op, kSource, __LINE__)
        << "check pack identifier err, name: " << pack_name_;
    return kCheckFailed;
  }
  const uint64_t total_size = LoadLe(h + kTotalSizeOffset, 8);
  if (total_size != file_length) {
    ClosePackStream();
    LogMessage("Warning", op, kSource, __LINE__)
        << "check pack total size err, name: " << pack_name_;
    return kCheckFailed;
  }
  const uint32_t count = static_cast<uint32_t>(LoadLe(h + kCountOffset, 4));
  const uint32_t head_size = static_cast<uint32_t>(LoadLe(h + kHeadSizeOffset, 4));
  // Wraps in 32 bits like the stored field: a count of 268435456 (2^28) gives 0 and would match a
  // head size of 0. The 64-bit check further down catches that case, and it must run before the
  // tables reserve room for `count` entries.
  const uint32_t expected_head = static_cast<uint32_t>(count * static_cast<uint32_t>(kEntryBytes));
  if (head_size != expected_head) {
    ClosePackStream();
    LogMessage("Warning", op, kSource, __LINE__)
        << "check pack variable head size err, size: " << head_size << " vs " << expected_head
        << ", name: " << pack_name_;
    return kCheckFailed;
  }
  // The 32-bit head size can wrap; the entries themselves must lie inside the file.
  if (static_cast<uint64_t>(count) * kEntryBytes > file_length - kHeaderBytes) {
    ClosePackStream();
    LogMessage("Warning", op, kSource, __LINE__)
        << "check pack entry table err, count: " << count << ", name: " << pack_name_;
    return kCheckFailed;
  }
  // The index is built aside and moved into info_ only when every entry has passed, so a failure
  // halfway leaves the former info_ untouched.
  FilePackerInfo info;
  info.count = count;
  info.names.reserve(count);
  info.md5s.reserve(count);
  info.offsets.reserve(count);
  info.sizes.reserve(count);
  char entry[kEntryBytes];
  for (uint32_t i = 0; i < count; ++i) {
    pack_stream_.read(entry, kEntryBytes);
    if (pack_stream_.fail()) {
      ClosePackStream();
      LogMessage("Warning", op, kSource, __LINE__)
          << "packed stream is broken, name: " << pack_name_;
      return kStreamBroken;
    }
    const uint64_t offset = LoadLe(entry + kNameBytes + kMd5Bytes, 8);
    const uint64_t size = LoadLe(entry + kNameBytes + kMd5Bytes + 8, 8);
    // Written as a subtraction because offset + size could overflow 64 bits. In a file of 2000
    // bytes, a member of 500 may start at 1500 at the latest. Passing also means that both numbers
    // fit the signed stream types ReadMember casts them to.
    if (size > total_size || offset > total_size - size) {
      ClosePackStream();
      LogMessage("Warning", op, kSource, __LINE__)
          << "check pack entry range err, index: " << i << ", name: " << pack_name_;
      return kCheckFailed;
    }
    info.names.push_back(FieldText(entry, kNameBytes));
    info.md5s.push_back(FieldText(entry + kNameBytes, kMd5Bytes));
    info.offsets.push_back(offset);
    info.sizes.push_back(size);
  }
  info_ = std::move(info);
  return kOk;
}

int FilePacker::ReadPackInfo() {
  if (info_read_) return kOk;
  if (!OpenPackFile()) {
    LogMessage("Warning", "ReadPackInfo", kSource, __LINE__)
        << "open packed file err, name: " << pack_name_;
    return kOpenFailed;
  }
  const int ret = ReadIndex("ReadPackInfo");
  if (ret != kOk) return ret;
  ClosePackStream();
  info_read_ = true;
  return kOk;
}

// Searches the entries in order, so the cost grows with the member count. The index is loaded
// first, even for a null name.
int FilePacker::GetFileIndex(const char* name) {
  if (ReadPackInfo() != kOk) {
    LogMessage("Error", "GetFileIndex", kSource, __LINE__)
        << "read pack info err, name: " << pack_name_;
    return -1;
  }
  if (name != nullptr) {
    for (uint32_t i = 0; i < info_.count; ++i) {
      if (convsdk::Path::IsSamePath(info_.names[i], name)) return static_cast<int>(i);
    }
  }
  LogMessage("Warning", "GetFileIndex", kSource, __LINE__)
      << (name != nullptr ? name : "(null)") << " is not in pack: " << pack_name_;
  return -1;
}

bool FilePacker::RenewFileBuffer(unsigned long long n) {
  // The buffer only grows: after a member of 500 bytes, one of 100 reuses the same memory. The
  // size to read must therefore come from info_.sizes and not from file_buffer_size_.
  if (file_buffer_ && file_buffer_size_ >= n) return true;
  // The old buffer is freed before the new one is requested, so the two never take up memory
  // together. The size goes to 0 with it, which keeps the pair consistent if the allocation fails.
  file_buffer_.reset();
  file_buffer_size_ = 0;
  if (n > static_cast<unsigned long long>(SIZE_MAX)) return false;
  // At least one byte is allocated, so that an empty member still gets a non-null buffer.
  file_buffer_.reset(new (std::nothrow) char[n > 0 ? static_cast<size_t>(n) : 1]);
  if (!file_buffer_) return false;
  file_buffer_size_ = n;
  return true;
}

// Needs a loaded index, an open pack stream and an index below info_.count. It overwrites the
// buffer, so the bytes of the previous member are gone afterwards.
bool FilePacker::ReadMember(size_t index) {
  const uint64_t size = info_.sizes[index];
  pack_stream_.seekg(static_cast<std::streamoff>(info_.offsets[index]), std::ios::beg);
  if (!pack_stream_ || !RenewFileBuffer(size)) return false;
  if (size == 0) return true;
  return static_cast<bool>(
      pack_stream_.read(file_buffer_.get(), static_cast<std::streamsize>(size)));
}

std::istream* FilePacker::GetFileStream(const char* name) {
  const int index = GetFileIndex(name);
  if (index < 0) {
    LogMessage("Warning", "GetFileStream", kSource, __LINE__)
        << "no index of " << (name != nullptr ? name : "(null)") << " in pack " << pack_name_
        << ", return unknown file stream";
    return &unknown_file_stream_;
  }
  if (!OpenPackFile()) {
    LogMessage("Error", "GetFileStream", kSource, __LINE__)
        << "open packed file err, name: " << pack_name_;
    return &unknown_file_stream_;
  }
  if (!ReadMember(static_cast<size_t>(index))) {
    LogMessage("Error", "GetFileStream", kSource, __LINE__)
        << "read packed file err, member: " << name << ", name: " << pack_name_;
    return &unknown_file_stream_;
  }
  // The stream takes its own copy because the next member reuses file_buffer_. Writing moves only
  // the write position, so the caller reads from the first byte. The pack stays open for the next
  // request.
  auto stream =
      std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
  stream->write(file_buffer_.get(), static_cast<std::streamsize>(info_.sizes[index]));
  streams_.push_back(std::move(stream));
  // The vector holds pointers, so its growth does not move the stream objects and earlier results
  // stay valid.
  return streams_.back().get();
}

bool FilePacker::IsValidPack() {
  if (info_read_) return true;
  if (!OpenPackFile()) {
    LogMessage("Warning", "IsValidPack", kSource, __LINE__)
        << "open packed file err, name: " << pack_name_;
    return false;
  }
  if (ReadIndex("IsValidPack") != kOk) return false;
  // Each member is read whole into the buffer before it is hashed, so the largest member sets the
  // memory needed.
  for (uint32_t i = 0; i < info_.count; ++i) {
    if (pack_stream_.fail() || !ReadMember(i)) {
      ClosePackStream();
      LogMessage("Warning", "IsValidPack", kSource, __LINE__)
          << "packed stream is broken, name: " << pack_name_;
      return false;
    }
    const std::string md5 = Md5Hex(file_buffer_.get(), static_cast<size_t>(info_.sizes[i]));
    if (md5 != info_.md5s[i]) {
      ClosePackStream();
      LogMessage("Warning", "IsValidPack", kSource, __LINE__)
          << "check md5str failed, name: " << info_.names[i];
      LogMessage("Warning", "IsValidPack", kSource, __LINE__)
          << "md5str of file is " << info_.md5s[i];
      LogMessage("Warning", "IsValidPack", kSource, __LINE__) << "md5sum of file is " << md5;
      return false;
    }
  }
  ClosePackStream();
  // Set only after every digest has matched. After a mismatch info_ is already filled, but the
  // flag stays false and the next request reads the index again.
  info_read_ = true;
  return true;
}

}  // namespace quor
