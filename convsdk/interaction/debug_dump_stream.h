#ifndef CONVSDK_INTERACTION_DEBUG_DUMP_STREAM_H_
#define CONVSDK_INTERACTION_DEBUG_DUMP_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace convsdk {

// One raw debug audio dump: a file opened for binary append (an existing file is continued,
// never truncated) that the audio path writes while it is open.
//
// Thread-safety: every operation takes the stream's own mutex, so writers on the host's
// pushing thread, the audio process thread, the echo canceller's worker and the event thread
// never race the event thread's Open and Close. A write to a closed stream costs one
// uncontended lock and does nothing.
class DebugDumpStream {
 public:
  DebugDumpStream() = default;
  ~DebugDumpStream();
  DebugDumpStream(const DebugDumpStream&) = delete;
  DebugDumpStream& operator=(const DebugDumpStream&) = delete;

  // Closes any open file, then opens `path` for appending (created with mode 0644 when
  // missing). A path whose last component is a symbolic link is refused. Returns false, and
  // stays closed, when the file cannot be opened.
  [[nodiscard]] bool Open(const std::string& path);
  // Closes the file if one is open.
  void Close();
  bool IsOpen() const;
  // Appends `bytes` bytes when open. Returns false when closed, for null data with a
  // non-zero size, or when the write fails (the stream then stays open; later writes try
  // again).
  bool Write(const void* data, size_t bytes);
  // The path of the open file, empty when closed.
  std::string GetPath() const;
  // Bytes appended since the last Open.
  uint64_t BytesWritten() const;

 private:
  void CloseLocked();

  mutable std::mutex mutex_;
  int fd_ = -1;                 // guarded by mutex_
  std::string path_;            // guarded by mutex_
  uint64_t bytes_written_ = 0;  // guarded by mutex_
};

}  // namespace convsdk

#endif  // CONVSDK_INTERACTION_DEBUG_DUMP_STREAM_H_
