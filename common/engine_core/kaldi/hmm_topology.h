#ifndef COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H_
#define COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H_

#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "common/engine_core/kaldi/io_funcs.h"

namespace quor {
namespace kaldi {

// The state graph of each phone's HMM. Phones are positive integers; every phone listed maps
// to one topology entry, whose last state is the non-emitting final state.
class HmmTopology {
 public:
  static const int32 kNoPdf = -1;

  struct HmmState {
    explicit HmmState(int32 pdf = kNoPdf) : pdf_class(pdf) {}
    int32 pdf_class;  // kNoPdf for a non-emitting state
    // (destination state, probability), in file order.
    std::vector<std::pair<int32, BaseFloat>> transitions;
    bool operator==(const HmmState& other) const {
      return pdf_class == other.pdf_class && transitions == other.transitions;
    }
  };
  typedef std::vector<HmmState> TopologyEntry;

  // Replaces the contents, then runs Check(). Raises an error on failure (the object must not
  // be used then). A text topology may list phones 1 .. 1,000,000.
  void Read(std::istream& is, bool binary);
  void Write(std::ostream& os, bool binary) const;
  // The consistency rules; raises an error on the first violation.
  void Check() const;

  // Raises "TopologyForPhone(), phone <p> not covered." for a phone without an entry.
  // The reference stays valid until the next Read.
  const TopologyEntry& TopologyForPhone(int32 phone) const;
  // The largest pdf class of the phone's entry + 1, at least 1.
  int32 NumPdfClasses(int32 phone) const;
  // Every covered phone, ascending.
  const std::vector<int32>& GetPhones() const { return phones_; }

  bool operator==(const HmmTopology& other) const {
    return phones_ == other.phones_ && phone2idx_ == other.phone2idx_ && entries_ == other.entries_;
  }

 private:
  void ReadText(std::istream& is);

  std::vector<int32> phones_;
  std::vector<int32> phone2idx_;  // entry index per phone, -1 when not covered
  std::vector<TopologyEntry> entries_;
};

}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KALDI_HMM_TOPOLOGY_H_
