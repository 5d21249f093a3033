#ifndef COMMON_ENGINE_CORE_BASE_FAILURE_NOTE_H_
#define COMMON_ENGINE_CORE_BASE_FAILURE_NOTE_H_

#include <string>

namespace quor {

// Why the last load or compile on this thread failed, in words a host can act on (the file
// or the word at fault). The first note since the last take is kept: it is the deepest cause,
// the callers above it only fail in turn. A component's caller takes it when the component
// reports the failure.
void NoteFailure(const std::string& text);
std::string TakeFailureNote();

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_FAILURE_NOTE_H_
