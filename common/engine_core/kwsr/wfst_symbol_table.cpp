/*
 * Keeps a two-way mapping between symbol strings and dense integer ids: a vector answers id to
 * string, a map answers string to id. Both are filled together, either from a caller's map or from
 * a binary image, in which a symbol's id is simply its position. A failed read empties both, so a
 * table never holds half an image.
 */
#include <cstring>

#include "common/engine_core/kwsr/wfst.h"
#include "common/engine_core/util/image_reader.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/kwsr/wfst_symbol_table";
constexpr size_t kTagBytes = sizeof(kWfstSymTableBinaryMarker) - 1;

}  // namespace

WfstSymbolTable::WfstSymbolTable() = default;

WfstSymbolTable::WfstSymbolTable(const std::map<std::string, int>& symbols) { Build(symbols); }

WfstSymbolTable::WfstSymbolTable(const std::unordered_map<std::string, int>& symbols) {
  Build(symbols);
}

WfstSymbolTable::WfstSymbolTable(std::istream& is) { ReadBinary(is); }

template <typename Map>
void WfstSymbolTable::Build(const Map& symbols) {
  // Ids must lie in 0 to size - 1. With {a:0, b:5} there are two slots, so b is logged and
  // dropped, and slot 1 stays an empty string.
  id2sym_.assign(symbols.size(), std::string());
  for (const auto& entry : symbols) {
    if (entry.second < 0 || static_cast<size_t>(entry.second) >= symbols.size()) {
      LogMessage("Error", "WfstSymbolTable", kSource, __LINE__) << "ill-formed wfst symbol input";
      continue;
    }
    sym2id_[entry.first] = entry.second;
    id2sym_[entry.second] = entry.first;
  }
}

int WfstSymbolTable::ReadBinary(std::istream& is) {
  sym2id_.clear();
  id2sym_.clear();
  ImageReader in(is);
  char tag[kTagBytes];
  uint64_t count = 0;
  const char* why = nullptr;
  if (!in.ReadBytes(tag, kTagBytes)) {
    why = "cut short";
  } else {
    if (std::memcmp(tag, kWfstSymTableBinaryMarker, kTagBytes) != 0) {
      LogMessage("Error", "ReadBinary", kSource, __LINE__) << "invalid wfst symbol table";
    }
    // Each symbol takes at least its 4-byte length.
    if (!in.Read(&count)) {
      // Checking the count before the loop stops a corrupt value from driving it: with 40 bytes
      // left, a count of 11 is refused.
      why = "cut short";
    } else if (!in.Fits(count, 4)) {
      why = "symbol count beyond the bytes left";
    }
  }
  std::string text;
  for (uint64_t i = 0; why == nullptr && i < count; ++i) {
    int32_t len = 0;
    if (!in.Read(&len)) {
      // The sign test must come first, since a negative length cast to uint64_t would turn into a
      // huge one.
      why = "cut short";
    } else if (len < 0 || !in.Fits(static_cast<uint64_t>(len), 1)) {
      why = "symbol length beyond the bytes left";
    } else {
      text.resize(static_cast<size_t>(len));
      if (!in.ReadBytes(&text[0], static_cast<uint64_t>(len))) {
        why = "cut short";
      } else {
        // The id is not stored in the image. If a string occurs twice, both ids map to it, but the
        // string maps to the later id.
        sym2id_[text] = static_cast<int>(i);
        id2sym_.push_back(text);
      }
    }
  }
  if (why == nullptr) return 0;
  LogMessage("Error", "ReadBinary", kSource, __LINE__) << "bad wfst symbol table image: " << why;
  sym2id_.clear();
  id2sym_.clear();
  return -1;
}

// Writes the layout ReadBinary expects: marker, 8-byte count, then a 4-byte length and the
// unterminated bytes of each symbol, with integers in the host's byte order.
int WfstSymbolTable::WriteBinary(std::ostream& os) const {
  os.write(kWfstSymTableBinaryMarker, kTagBytes);
  const uint64_t count = id2sym_.size();
  os.write(reinterpret_cast<const char*>(&count), sizeof(count));
  for (const std::string& symbol : id2sym_) {
    const int32_t len = static_cast<int32_t>(symbol.size());
    os.write(reinterpret_cast<const char*>(&len), sizeof(len));
    os.write(symbol.data(), static_cast<std::streamsize>(symbol.size()));
  }
  return os.fail() ? -1 : 0;
}

const std::string& WfstSymbolTable::Id2Sym(int id) const {
  // Static, so the reference returned for an id out of range stays valid after the call.
  static const std::string kEmpty;
  if (id < 0 || static_cast<size_t>(id) >= id2sym_.size()) return kEmpty;
  return id2sym_[id];
}

int WfstSymbolTable::Sym2Id(const std::string& symbol) const {
  const auto it = sym2id_.find(symbol);
  return it == sym2id_.end() ? -1 : it->second;
}

}  // namespace quor
