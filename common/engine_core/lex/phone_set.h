#ifndef COMMON_ENGINE_CORE_LEX_PHONE_SET_H_
#define COMMON_ENGINE_CORE_LEX_PHONE_SET_H_

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quor {

// Phone ids are 16 bits; this one marks a phone the set does not define.
constexpr unsigned short kUnknownPhoneId = 65535;

// One phonetic symbol of a phone set.
struct Phone {
  unsigned short id = 0;  // its index in the set
  std::string name;       // without the parentheses it may have been written in
  bool plain = true;      // false when the file wrote the symbol as "(name)"
};

// The phonetic symbols of the recognizer, read from a text file: one symbol per line (the
// first word of the line; the rest is ignored), "#" lines and empty lines skipped. Symbol 0 is
// always "<eps>" and a symbol "sil" is expected. Read once, then only queried (queries may run
// on several threads).
class PhoneSet {
 public:
  PhoneSet();
  ~PhoneSet();
  PhoneSet(const PhoneSet&) = delete;
  PhoneSet& operator=(const PhoneSet&) = delete;

  // Empties the set, keeps the path and reads the file when it opens (binary mode). Always 0:
  // problems are logged (a missing file leaves the set empty).
  int Load(const char* path);
  // Replaces the set with the symbols of the stream. Always 0. Missing "sil", no symbols at all
  // or inconsistent tables log an Error and the symbols read stay. A set that would need the id
  // 65535 (kUnknownPhoneId) is refused with one Error and left empty.
  int Load(std::istream& is);

  const std::string& path() const { return path_; }
  // Symbol names by id (the size is the number of symbols, "<eps>" included).
  const std::vector<std::string>& symbols() const { return symbols_; }
  // Symbol name to its first id.
  const std::map<std::string, int>& index() const { return index_; }
  // One record per symbol, in id order.
  const std::vector<std::unique_ptr<Phone>>& phones() const { return phones_; }

  size_t NumSymbols() const { return symbols_.size(); }
  // The id of a symbol, or -1.
  int PhoneId(const std::string& name) const;
  // The name of an id, or null when the set has no such symbol.
  const char* PhoneName(int id) const;

 private:
  void Clear();
  void Add(const std::string& name, bool plain);

  std::string path_;
  std::vector<std::string> symbols_;
  std::map<std::string, int> index_;
  std::vector<std::unique_ptr<Phone>> phones_;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_LEX_PHONE_SET_H_
