#ifndef CONVSDK_UTILS_INPUT_FILE_H_
#define CONVSDK_UTILS_INPUT_FILE_H_

// Checks made on a file from the workspace before a reader opens it: a regular file no larger
// than the cap of its kind (see input_limits.h). The check opens the file without blocking, so
// a FIFO or a device in its place is refused at once instead of stalling the reader.

#ifdef __cplusplus
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

extern "C" {
#else
#include <stdio.h>
#endif

// C form for the signal-processing library's loaders: 1 when `path` is a regular file within
// the layer-model cap (kMaxLayerModelBytes), or cannot be opened at all (the reader's own open
// then fails and reports it); 0 when refused, with one error log line and the cause noted for
// the failure event (see TakeInputRefusal).
int InputFile_CheckLayerModel(const char* path);
// Opens a layer model (cap kMaxLayerModelBytes, kind "model file") for reading after the
// checks of InputFile_Check; `*size` gets its checked size. Null when it cannot be opened or
// is refused. The caller reads at most `*size` bytes and fcloses it.
FILE* InputFile_OpenLayerModel(const char* path, long* size);
// Notes a file that was read but refused by its reader (damaged, wrong format).
void InputFile_NoteDamaged(const char* path, const char* kind);

#ifdef __cplusplus
}

namespace convsdk {

// Result of CheckInputFile.
enum class InputFileCheck {
  kOk,          // a regular file within the cap
  kUnopenable,  // missing or unreadable: left to the reader, which has its own rule for that
  kRefused,     // not a regular file, or larger than the cap
};

// Checks `path` as described above. On kRefused `why` (when given) holds the text naming the
// file, e.g. "option file /ws/ol_vad/ol_vad.cfg refused: not a regular file", which is also
// logged once and noted for the calling thread. Any thread; never blocks.
InputFileCheck CheckInputFile(const std::string& path, uint64_t max_bytes, const char* kind,
                              std::string* why = nullptr);

// Reads a whole regular file of at most `max_bytes` into `*out`. False for a missing,
// unreadable or refused file (`why` says which); `*out` is left as it was then.
bool ReadInputFile(const std::string& path, uint64_t max_bytes, const char* kind,
                   std::string* out, std::string* why = nullptr);

// Opens `path` into `*stream` with `mode` after the checks of CheckInputFile. False when it is
// refused (logged once and noted, naming the path; `*refused` set when given) or cannot be
// opened; the stream is then closed and failed.
bool OpenInputStream(const std::string& path, uint64_t max_bytes, const char* kind,
                     std::ifstream* stream,
                     std::ios::openmode mode = std::ios::in | std::ios::binary,
                     bool* refused = nullptr);

// Notes `text` as the calling thread's latest refusal of outside input.
void NoteInputRefusal(const std::string& text);
// The calling thread's latest refusal since the last call (empty when none), and clears it.
// The engine reads it after a failed initialisation, so the failure event names the file.
std::string TakeInputRefusal();

}  // namespace convsdk
#endif

#endif  // CONVSDK_UTILS_INPUT_FILE_H_
