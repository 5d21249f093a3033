/*
 * Ties a keyword graph to its phone lists and keywords, and moves it to and from a binary image.
 * The table from output label to keyword index is derived from the graph's symbols and the
 * keywords, so both the constructor and ReadBinary rebuild it after installing a graph. Writer and
 * reader share one layout: tag, version, flags, keyword end node, silence phone, phone lists, then
 * the Wfst. Label and list lookups answer -1 for what has no keyword.
 */
#include "common/engine_core/kwsr/kwsr_graph.h"

#include <cstring>
#include <fstream>

#include "common/engine_core/util/image_reader.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/kwsr_graph";
// Leaves out the terminating zero, so the tag takes 17 bytes in the image and has to be compared
// with memcmp, not as a C string.
constexpr size_t kTagBytes = sizeof(kKwsGraphBinaryMarker) - 1;
constexpr uint8_t kFormatVersion = 1;
// Flag bits that tell the reader which phone lists follow; they must stay distinct powers of two
// because they are combined with |.
constexpr uint8_t kHasFillerPhones = 1;
constexpr uint8_t kHasExclusivePhones = 2;

// Copies the value's bytes as they lie in memory, so the image has the byte order of the machine
// that wrote it.
template <typename T>
void Put(std::ostream& os, T value) {
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void PutPhones(std::ostream& os, const std::vector<uint16_t>& phones) {
  Put<uint16_t>(os, static_cast<uint16_t>(phones.size()));
  if (!phones.empty()) {
    os.write(reinterpret_cast<const char*>(phones.data()),
             static_cast<std::streamsize>(phones.size() * sizeof(uint16_t)));
  }
}

// The 16-bit count limits one list to 65535 phones, whatever a damaged image holds.
bool ReadPhones(ImageReader& in, std::vector<uint16_t>* phones) {
  uint16_t count = 0;
  return in.Read(&count) && in.ReadArray(count, phones);
}

}  // namespace

// A null wfst becomes an empty graph, because BuildOlabelTable dereferences wfst_ without a check.
KwsrGraph::KwsrGraph(Wfst* wfst, int32_t last_filler_node, int32_t keyword_end_node,
                     uint16_t silence_phone, const std::vector<uint16_t>& filler_phones,
                     const std::vector<uint16_t>& exclusive_phones,
                     const std::vector<Keyword>& keywords)
    : wfst_(wfst != nullptr ? wfst : new Wfst),
      last_filler_node_(last_filler_node),
      keyword_end_node_(keyword_end_node),
      silence_phone_(silence_phone),
      filler_phones_(filler_phones),
      exclusive_phones_(exclusive_phones),
      keywords_(keywords) {
  BuildOlabelTable();
}

KwsrGraph::~KwsrGraph() = default;

void KwsrGraph::BuildOlabelTable() {
  const WfstSymbolTable* symbols = wfst_->GetOutputSymbolTable();
  // Every label starts as -1, so symbols that name no keyword, such as segment names, map to none.
  // Indexing by label below relies on symbol ids lying under NumSymbols().
  olabel_to_keyword_.assign(symbols != nullptr ? symbols->NumSymbols() : 0, -1);
  for (size_t i = 0; i < keywords_.size(); ++i) {
    const int label = symbols != nullptr ? symbols->Sym2Id(keywords_[i].name) : -1;
    if (label < 0) {
      LogMessage("Warning", "KwsrGraph", kSource, __LINE__)
          << "keyword " << keywords_[i].name << " is no output symbol of the graph";
      continue;
    }
    // When two keywords share a name they share a label, and the later index wins.
    olabel_to_keyword_[label] = static_cast<int32_t>(i);
  }
}

int32_t KwsrGraph::ListedKeywordOfPdfList(size_t list) const {
  const int32_t keyword = KeywordOfPdfList(list);
  return keyword >= 0 && static_cast<size_t>(keyword) < keywords_.size() ? keyword : -1;
}

// A keyword counts as found once one of its lists satisfies usable; lists without a listed keyword
// are passed over. With keywords a, b, c and a usable list only for b, the result is "a, c"; it is
// empty when none is lacking.
std::string KwsrGraph::KeywordsWithoutPdfs(
    const std::function<bool(const std::vector<int32_t>&)>& usable) const {
  std::vector<bool> found(keywords_.size(), false);
  for (size_t i = 0; i < keyword_pdfs_.size(); ++i) {
    const int32_t keyword = ListedKeywordOfPdfList(i);
    if (keyword >= 0 && usable(keyword_pdfs_[i])) found[static_cast<size_t>(keyword)] = true;
  }
  std::string names;
  for (size_t k = 0; k < keywords_.size(); ++k) {
    if (!found[k]) names += (names.empty() ? "" : ", ") + keywords_[k].name;
  }
  return names;
}

int32_t KwsrGraph::KeywordOfOlabel(int olabel) const {
  if (olabel < 0 || static_cast<size_t>(olabel) >= olabel_to_keyword_.size()) return -1;
  return olabel_to_keyword_[olabel];
}

int KwsrGraph::WriteBinary(const char* path) const {
  if (path == nullptr) return -1;
  std::ofstream os(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!os.is_open()) {
    LogMessage("Error", "WriteBinary", kSource, __LINE__) << "unable to open the file: " << path;
    return -1;
  }
  if (WriteBinary(os) != 0) return -1;
  // Buffered bytes may reach the disk only on close, so the stream state is tested afterwards to
  // catch a late write error.
  os.close();
  return os.fail() ? -1 : 0;
}

int KwsrGraph::WriteBinary(std::ostream& os) const {
  os.write(kKwsGraphBinaryMarker, kTagBytes);
  Put<uint8_t>(os, kFormatVersion);
  // Both bits are set even for empty lists, which are then stored as a count of 0 and replace the
  // reader's lists.
  Put<uint8_t>(os, kHasFillerPhones | kHasExclusivePhones);
  Put<int32_t>(os, keyword_end_node_);
  Put<uint16_t>(os, silence_phone_);
  PutPhones(os, filler_phones_);
  PutPhones(os, exclusive_phones_);
  if (wfst_->WriteBinary(os) != 0) return -1;
  return os.fail() ? -1 : 0;
}

int KwsrGraph::ReadBinary(const char* path) {
  std::ifstream is;
  bool refused = false;
  if (path != nullptr) {
    (void)convsdk::OpenInputStream(path, convsdk::limits::kMaxGraphBytes, "keyword graph", &is,
                                   std::ios::in | std::ios::binary, &refused);
  }
  if (refused) return -1;  // logged, naming the file
  // A null path also ends here, since the stream was never opened.
  if (!is.is_open()) {
    LogMessage("Warning", "ReadBinary", kSource, __LINE__)
        << "unable to open the input file: \"" << (path != nullptr ? path : "") << "\"";
    return -1;
  }
  return ReadBinary(is);
}

// Everything is read into locals and checked first, so a bad image leaves the object as it was.
// The first failure sets why, and the later stages are then skipped.
int KwsrGraph::ReadBinary(std::istream& is) {
  ImageReader in(is);
  char tag[kTagBytes];
  uint8_t version = 0;
  uint8_t flags = 0;
  int32_t keyword_end_node = 0;
  uint16_t silence_phone = 0;
  std::vector<uint16_t> filler_phones;
  std::vector<uint16_t> exclusive_phones;
  const char* why = nullptr;
  if (!in.ReadBytes(tag, kTagBytes)) {
    why = "cut short";
  } else if (std::memcmp(tag, kKwsGraphBinaryMarker, kTagBytes) != 0) {
    why = "wrong tag";
  } else if (!in.Read(&version) || !in.Read(&flags) || !in.Read(&keyword_end_node) ||
             !in.Read(&silence_phone) ||
             ((flags & kHasFillerPhones) != 0 && !ReadPhones(in, &filler_phones)) ||
             ((flags & kHasExclusivePhones) != 0 && !ReadPhones(in, &exclusive_phones))) {
    why = "cut short";
  }
  std::unique_ptr<Wfst> wfst;
  if (why == nullptr) {
    wfst.reset(new Wfst);
    // Reads on from the same stream, so the header fields above must have been consumed exactly,
    // in the order WriteBinary puts them.
    if (wfst->ReadBinary(is) != 0) {
      why = "bad wfst";
    } else if (keyword_end_node < 0 ||
               static_cast<uint64_t>(keyword_end_node) >= wfst->NumNodes()) {
      why = "keyword end node outside the graph";
    } else if (static_cast<uint64_t>(silence_node_) >= wfst->NumNodes()) {
      // The image does not carry silence_node_, so the object's own value is tested against the
      // new graph: with 5 nodes, 4 passes and 5 is refused.
      why = "silence node outside the graph";
    }
  }
  if (why != nullptr) {
    LogMessage("Error", "ReadBinary", kSource, __LINE__) << "bad keyword graph image: " << why;
    return -1;
  }
  keyword_end_node_ = keyword_end_node;
  silence_phone_ = silence_phone;
  // A list whose flag is missing from the image keeps its present content.
  if ((flags & kHasFillerPhones) != 0) filler_phones_ = std::move(filler_phones);
  if ((flags & kHasExclusivePhones) != 0) exclusive_phones_ = std::move(exclusive_phones);
  wfst_ = std::move(wfst);
  // Must follow the change of wfst_, since labels are looked up in the new symbol table; the
  // keywords are those the object already had.
  BuildOlabelTable();
  return 0;
}

}  // namespace quor
