/*
 * Maps a window of phones plus a pdf class to a pdf number by asking a decision tree, and reads
 * and writes that tree with the window's width and central position. Compute turns its arguments
 * into the sorted key/value list that the tree searches; the tree itself is an EventMap owned by
 * this object.
 */
#include "common/engine_core/kaldi/context_dep.h"

#include <limits>
#include <string>

#include "common/engine_core/kaldi/kaldi_error.h"

namespace quor {
namespace kaldi {

namespace {

constexpr char kSource[] = "kaldi/context-dep";

// The event key of the pdf class; the window positions are keys 0 .. N - 1.
constexpr EventKeyType kPdfClass = -1;

}  // namespace

bool ContextDependency::Compute(const std::vector<int32>& phoneseq, int32 pdf_class,
                                int32* pdf_id) const {
  QUOR_KALDI_ASSERT(static_cast<int32>(phoneseq.size()) == N_, kSource);
  if (to_pdf_ == nullptr) return false;
  EventType event;
  event.reserve(N_ + 1);
  // The class goes in first because the tree looks keys up by binary search and -1 sorts before
  // positions 0 .. N_ - 1. Phones 5, 8, 2 with class 1 become (-1,1), (0,5), (1,8), (2,2).
  event.push_back(std::make_pair(kPdfClass, pdf_class));
  for (int32 i = 0; i < N_; ++i) {
    QUOR_KALDI_ASSERT(phoneseq[i] != -1, kSource);
    event.push_back(std::make_pair(i, phoneseq[i]));
  }
  return to_pdf_->Map(event, pdf_id);
}

int32 ContextDependency::NumPdfs() const {
  if (to_pdf_ == nullptr) return 0;
  const EventAnswerType max_result = to_pdf_->MaxResult();
  // Also covers a tree without any answer, for which MaxResult returns the smallest int32.
  if (max_result < 0) return 0;
  // A read tree never holds the largest int32; a tree built in code might.
  if (max_result == std::numeric_limits<EventAnswerType>::max()) return max_result;
  return max_result + 1;
}

std::unique_ptr<ContextDependencyInterface> ContextDependency::Copy() const {
  return std::unique_ptr<ContextDependencyInterface>(
      new ContextDependency(N_, P_, to_pdf_ != nullptr ? to_pdf_->Copy() : nullptr));
}

void ContextDependency::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "ContextDependency");
  int32 width = 0, central = 0;
  ReadBasicType(is, binary, &width);
  ReadBasicType(is, binary, &central);
  // The central position indexes the phone window.
  if (central < 0 || central >= width) {
    QUOR_KALDI_ERR("Read", kSource) << "ContextDependency::Read, central position " << central
                                    << " is outside a context of width " << width << ".";
  }
  std::string token;
  ReadToken(is, binary, &token);
  // This section is optional, and Write leaves it out.
  if (token == "ToLength") {
    EventMap::Read(is, binary);  // read and dropped
    ReadToken(is, binary, &token);
  }
  if (token != "ToPdf") {
    QUOR_KALDI_ERR("Read", kSource)
        << "Got unexpected token " << token << " reading context-dependency object.";
  }
  std::unique_ptr<EventMap> to_pdf = EventMap::Read(is, binary);
  if (to_pdf == nullptr) {
    QUOR_KALDI_ERR("Read", kSource) << "ContextDependency::Read, the pdf tree is NULL.";
  }
  ExpectToken(is, binary, "EndContextDependency");
  // Members change only after the closing token has been read, so an error above leaves the object
  // as it was.
  N_ = width;
  P_ = central;
  to_pdf_ = std::move(to_pdf);
}

void ContextDependency::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "ContextDependency");
  WriteBasicType<int32>(os, binary, N_);
  WriteBasicType<int32>(os, binary, P_);
  WriteToken(os, binary, "ToPdf");
  EventMap::Write(os, binary, to_pdf_.get());
  WriteToken(os, binary, "EndContextDependency");
}

}  // namespace kaldi
}  // namespace quor
