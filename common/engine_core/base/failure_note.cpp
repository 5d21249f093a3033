/*
 * Holds one string per thread; an empty string means no note, so taking by swap re-arms it.
 */
#include "common/engine_core/base/failure_note.h"

#include <utility>

namespace quor {
namespace {

thread_local std::string note;

}  // namespace

void NoteFailure(const std::string& text) {
  if (note.empty()) note = text;
}

std::string TakeFailureNote() {
  std::string taken;
  taken.swap(note);
  return taken;
}

}  // namespace quor
