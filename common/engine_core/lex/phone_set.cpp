/*
 * Reads phonetic symbols from text and numbers them in file order, after a built-in first entry.
 * Loading by path opens the file and hands over to the stream version, which does the parsing and
 * the final checks. Add keeps the name list, the name index and the phone records in step, and the
 * lookups only read them.
 */
#include "common/engine_core/lex/phone_set.h"

#include <fstream>

#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"

namespace quor {

namespace {

using convsdk::logsdk::LogMessage;

const char kSource[] = "common/engine_core/lex/phone_set";
const char kEpsilon[] = "<eps>";
const char kWhite[] = " \t\n\v\f\r";

}  // namespace

PhoneSet::PhoneSet() = default;
PhoneSet::~PhoneSet() = default;

void PhoneSet::Clear() {
  symbols_.clear();
  index_.clear();
  phones_.clear();
}

void PhoneSet::Add(const std::string& name, bool plain) {
  // The size before the append is the new id, which keeps it equal to the position in symbols_ and
  // phones_.
  const int id = static_cast<int>(symbols_.size());
  symbols_.push_back(name);
  index_.emplace(name, id);  // a repeated symbol keeps its first id
  std::unique_ptr<Phone> phone(new Phone);
  phone->id = static_cast<unsigned short>(id);
  phone->name = name;
  phone->plain = plain;
  phones_.push_back(std::move(phone));
}

int PhoneSet::Load(const char* path) {
  // Needed here as well as in the stream version, because the early returns below never reach that
  // one.
  Clear();
  path_ = path != nullptr ? path : "";
  std::ifstream is;
  bool refused = false;
  if (path != nullptr) {
    (void)convsdk::OpenInputStream(path, convsdk::limits::kMaxLexiconBytes, "phone table", &is,
                                   std::ios::in | std::ios::binary, &refused);
  }
  if (refused) return 0;  // logged, naming the file
  if (!is.is_open()) {
    LogMessage("Warning", "Load", kSource, __LINE__)
        << "unable to open the input file: \"" << path_ << "\"";
    return 0;
  }
  return Load(is);
}

int PhoneSet::Load(std::istream& is) {
  Clear();
  Add(kEpsilon, true);
  std::string line;
  while (std::getline(is, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t begin = line.find_first_not_of(kWhite);
    if (begin == std::string::npos) continue;
    // For "  aa 3", begin is 2 and the next blank is at 4, giving "aa". With no blank after the
    // word the length is huge, and substr cuts it at the line's end.
    std::string symbol = line.substr(begin, line.find_first_of(kWhite, begin) - begin);
    // Id 0 already holds this symbol, so a line naming it adds nothing.
    if (symbol == kEpsilon) continue;
    bool plain = true;
    if (symbol.size() >= 2 && symbol.front() == '(' && symbol.back() == ')') {
      symbol = symbol.substr(1, symbol.size() - 2);
      plain = false;
    }
    // At 65535 entries the ids 0 to 65534 are taken, and the next would collide with the unknown
    // marker.
    if (symbols_.size() >= kUnknownPhoneId) {
      LogMessage("Error", "Load", kSource, __LINE__)
          << "too many phonetic symbols: ids stop at " << (kUnknownPhoneId - 1);
      Clear();
      return 0;
    }
    Add(symbol, plain);
  }
  // <eps> alone is no phone set.
  if (symbols_.size() <= 1) {
    LogMessage("Error", "Load", kSource, __LINE__)
        << "no phonetic symbols found in the phonetic symbol file";
  }
  // A repeated symbol triggers this: lines a, b, a give four symbols with the built-in one, but
  // three index entries.
  if (symbols_.size() != index_.size() || symbols_.size() != phones_.size()) {
    LogMessage("Error", "Load", kSource, __LINE__) << "s.th.wrong in loading code";
  }
  if (index_.find("sil") == index_.end()) {
    LogMessage("Error", "Load", kSource, __LINE__)
        << "phonetic symbol sil must be defined in the phonetic symbol file";
  }
  return 0;
}

int PhoneSet::PhoneId(const std::string& name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? -1 : it->second;
}

// The pointer refers to the stored string, so it is valid only until the set is loaded again.
const char* PhoneSet::PhoneName(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= symbols_.size()) return nullptr;
  return symbols_[id].c_str();
}

}  // namespace quor
