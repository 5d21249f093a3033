#ifndef COMMON_ENGINE_CORE_KALDI_CONTEXT_DEP_H_
#define COMMON_ENGINE_CORE_KALDI_CONTEXT_DEP_H_

#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "common/engine_core/kaldi/event_map.h"
#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace kaldi {

class ContextDependencyInterface {
 public:
  virtual int ContextWidth() const = 0;
  virtual int CentralPosition() const = 0;
  // The pdf of pdf class `pdf_class` in the phone window `phoneseq`; false when the tree has
  // no answer. Invariant: the window holds ContextWidth() phones, none of them -1.
  virtual bool Compute(const std::vector<int32>& phoneseq, int32 pdf_class,
                       int32* pdf_id) const = 0;
  // The number of pdfs the tree can produce (largest answer + 1; 0 without a tree).
  virtual int32 NumPdfs() const = 0;
  virtual ~ContextDependencyInterface() = default;
  virtual std::unique_ptr<ContextDependencyInterface> Copy() const = 0;
};

// The decision tree that picks the pdf of each state of a phone in context, and the size of
// that context. Filled once by Read, then only queried (queries may run concurrently).
class ContextDependency : public ContextDependencyInterface {
 public:
  ContextDependency() = default;
  ContextDependency(int32 context_width, int32 central_position, std::unique_ptr<EventMap> to_pdf)
      : N_(context_width), P_(central_position), to_pdf_(std::move(to_pdf)) {}

  int ContextWidth() const override { return N_; }
  int CentralPosition() const override { return P_; }
  bool Compute(const std::vector<int32>& phoneseq, int32 pdf_class, int32* pdf_id) const override;
  int32 NumPdfs() const override;
  std::unique_ptr<ContextDependencyInterface> Copy() const override;

  // Replaces the contents. Raises an error on failure, and for a central position outside
  // 0 .. width - 1 or a "NULL" pdf tree; the object keeps its old contents then.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;

  // Null before a successful Read.
  const EventMap* ToPdfMap() const { return to_pdf_.get(); }

 private:
  int32 N_ = 0;  // context width
  int32 P_ = 0;  // central position
  std::unique_ptr<EventMap> to_pdf_;
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_CONTEXT_DEP_H_
