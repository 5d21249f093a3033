#ifndef COMMON_ENGINE_CORE_UTIL_FILE_PACKER_H_
#define COMMON_ENGINE_CORE_UTIL_FILE_PACKER_H_

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quor {

// The 27 characters at offset 596 of every model pack, followed by a zero byte.
extern const char kFilePackerIdentifier[];

// The member index of a model pack: four tables indexed by entry number.
struct FilePackerInfo {
  uint32_t count = 0;
  std::vector<std::string> names;
  std::vector<std::string> md5s;  // 32 lower-case hexadecimal characters when well formed
  std::vector<uint64_t> offsets;  // from the start of the file
  std::vector<uint64_t> sizes;
};

// Reader of a model pack: one file bundling configuration, network and graph files.
//
// Layout (little-endian): an 888-byte header (variable head size u32 at 292 = count x 304,
// total size u64 at 552 = file length, member count u32 at 560, identifier at 596), then
// one 304-byte entry per member (name, zero-terminated, 256 bytes; MD5 as 32 hex characters;
// offset u64; size u64), then the member data.
//
// Nothing is read until the first request: the index is read and checked once, then kept
// for the packer's life. Members are looked up with convsdk::Path::IsSamePath (backslashes
// read as slashes, surrounding blanks ignored, letter case significant); the first entry of
// a name wins. Each request gives a new in-memory stream with its own copy of the bytes; the
// packer owns every stream it hands out, and they stay valid until it is destroyed. The MD5
// check is an integrity check, not a security one. Single-threaded.
class FilePacker {
 public:
  // Stores `pack_name` (the path of the pack) when not null; opens nothing.
  explicit FilePacker(const char* pack_name = nullptr);
  ~FilePacker();
  FilePacker(const FilePacker&) = delete;
  FilePacker& operator=(const FilePacker&) = delete;

  // A non-null name replaces the pack name: kOk. Null: kOk when a name is set, else kNoName.
  int SetPackName(const char* name);
  // kOk when a pack name is set, else a Warning and kNoName.
  int CheckPackName();
  // Opens the pack when it is not open; a stream left failed is closed first and opened
  // afresh. True when the pack stream is open and good.
  bool OpenPackFile();
  // Reads and checks the header and the index (once): kOk, kOpenFailed, kStreamBroken or
  // kCheckFailed, each failure with one Warning naming the pack.
  int ReadPackInfo();
  // Entry number of the member, or -1 (unreadable pack, null or unknown name).
  int GetFileIndex(const char* name);
  // A stream over the member's bytes, positioned at its first byte. A member that cannot be
  // found or read gives the unknown file stream: one object, always in the failed state.
  std::istream* GetFileStream(const char* name);
  // Makes the member buffer hold at least `n` bytes (its content is not kept). False when
  // that much cannot be allocated.
  bool RenewFileBuffer(unsigned long long n);
  // Checks the header, the index and the MD5 digest of every member. On a packer that has
  // already read its index it answers true without reading anything.
  bool IsValidPack();

  const std::string& PackName() const { return pack_name_; }
  // The index as read; empty before a successful ReadPackInfo or IsValidPack.
  const FilePackerInfo& Info() const { return info_; }

 private:
  // Header and entry checks shared by ReadPackInfo and IsValidPack; `op` names the caller in
  // the log. The pack stream is closed on failure and left open on success.
  int ReadIndex(const char* op);
  void ClosePackStream();
  // Reads the member `index` into the member buffer.
  bool ReadMember(size_t index);

  std::string pack_name_;
  std::ifstream pack_stream_;
  std::ifstream unknown_file_stream_;  // never opened; failed from construction on
  FilePackerInfo info_;
  std::vector<char> header_;
  std::unique_ptr<char[]> file_buffer_;
  unsigned long long file_buffer_size_ = 0;
  bool info_read_ = false;
  std::vector<std::unique_ptr<std::stringstream>> streams_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_UTIL_FILE_PACKER_H_
