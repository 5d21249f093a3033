/*
 * Fills registered variables from text lines of the form --key=value. Registration stores each
 * variable's pointer in the map for its type, under a normalised name, and its help text in one
 * shared map that also exposes duplicates. Reading takes lines within a byte budget, strips
 * comments, splits each line at the equal sign, normalises the key the same way and writes the
 * converted value through the stored pointer. Options must therefore be registered before the text
 * that sets them is read, and their variables must still be alive then.
 */
#include "common/engine_core/base/parse_options.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "common/engine_core/base/result_code.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/text_utils.h"

namespace quor {

namespace {

using convsdk::logsdk::Log;

const char kTag[] = "ParseOptions";

const char kBadLineText[] =
    " does not look like a line from a Kaldi command-line program's config file: should be of "
    "the form --x=y.  Note: config files intended to be sourced by shell scripts lack the "
    "'--'.";

// Shared by the whole process because stderr is: only the first ParseOptions constructed changes
// its buffering.
std::once_flag g_stderr_line_buffered;

// The last two values tell the caller which cap was hit, so that the refusal text can name the
// line or the whole text.
enum class LineRead { kLine, kEnd, kLineTooLong, kTextTooLong };

// One line without its '\n', read through the stream buffer so that neither a line nor the
// whole text can grow past its cap (an endless stream such as /dev/zero ends here too).
// `*budget` is what is left of the text's cap.
LineRead ReadBoundedLine(std::istream& is, std::string* line, uint64_t* budget) {
  line->clear();
  std::streambuf* buf = is.rdbuf();
  if (buf == nullptr) return LineRead::kEnd;
  bool any = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      // Reading from the buffer directly bypasses the stream's own state, so the end has to be
      // recorded by hand.
      is.setstate(std::ios::eofbit);
      // A last line without '\n' still counts as a line; kEnd means that not a single byte was
      // left.
      return any ? LineRead::kLine : LineRead::kEnd;
    }
    any = true;
    // Checked after a byte has been taken, so a text of exactly the cap's size passes and only the
    // byte after it is refused. Newlines and comment bytes use up the budget too.
    if (*budget == 0) return LineRead::kTextTooLong;
    --*budget;
    if (c == '\n') return LineRead::kLine;
    // The newline test comes first, so a line of exactly kMaxConfigLineBytes bytes is still
    // accepted.
    if (line->size() >= convsdk::limits::kMaxConfigLineBytes) return LineRead::kLineTooLong;
    line->push_back(static_cast<char>(c));
  }
}

// Help text plus " (<type>, default = <value>)".
std::string UseMessage(const std::string& doc, const bool* v) {
  // The message is built at registration, while the variable still holds its default; built later,
  // it would show a value already read from a config file.
  return doc + " (bool, default = " + (*v ? "true)" : "false)");
}
std::string UseMessage(const std::string& doc, const int* v) {
  return doc + " (int, default = " + std::to_string(*v) + ")";
}
std::string UseMessage(const std::string& doc, const unsigned int* v) {
  return doc + " (uint, default = " + std::to_string(*v) + ")";
}
std::string UseMessage(const std::string& doc, const float* v) {
  // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000".
  std::ostringstream os;
  os << doc << " (float, default = " << *v << ")";
  return os.str();
}
std::string UseMessage(const std::string& doc, const double* v) {
  std::ostringstream os;
  os << doc << " (double, default = " << *v << ")";
  return os.str();
}
std::string UseMessage(const std::string& doc, const std::string* v) {
  return doc + " (string, default = \"" + *v + "\")";
}

// Cuts at the first '#' wherever it stands, so a value cannot contain one: "--a=b#c" becomes
// "--a=b".
void StripComment(std::string* line) {
  const size_t pos = line->find('#');
  if (pos != std::string::npos) line->erase(pos);
}

}  // namespace

ParseOptions::ParseOptions(const char* usage) : usage_(usage) {
  // Usage and exception texts arrive whole even when stderr is a pipe.
  std::call_once(g_stderr_line_buffered, [] { setvbuf(stderr, nullptr, _IOLBF, BUFSIZ); });
  // These names are claimed before a caller can register anything, so a later option with the same
  // normalised name is ignored with a warning.
  RegisterStandard("config", &config_, "Configuration file with options");
  RegisterStandard("print-args", &print_args_, "Print the command line arguments (to stderr)");
  RegisterStandard("help", &help_, "Print out usage message");
  RegisterStandard("verbose", &verbose_, "Verbose level (higher->more logging)");
}

ParseOptions::~ParseOptions() = default;

void ParseOptions::Register(const std::string& name, bool* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, int* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, unsigned int* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, float* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, double* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, std::string* ptr, const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}

// The standard overloads differ from ordinary registration by the final flag, which PrintUsage
// uses to choose the section an option is listed in.
void ParseOptions::RegisterStandard(const std::string& name, bool* ptr, const std::string& doc) {
  RegisterCommon(name, ptr, doc, true);
}
void ParseOptions::RegisterStandard(const std::string& name, int* ptr, const std::string& doc) {
  RegisterCommon(name, ptr, doc, true);
}
void ParseOptions::RegisterStandard(const std::string& name, std::string* ptr,
                                    const std::string& doc) {
  RegisterCommon(name, ptr, doc, true);
}

// Duplicates are judged on the normalised name: after "print-args", a registration of "Print_Args"
// is dropped and the first variable stays bound. The shared doc_map_ is checked rather than the
// map for T, so the same name with another type is caught as well. A null pointer throws before
// anything is stored.
template <typename T>
void ParseOptions::RegisterCommon(const std::string& name, T* ptr, const std::string& doc,
                                  bool is_standard) {
  if (ptr == nullptr) throw std::runtime_error("");
  std::string idx = name;
  NormalizeArgName(&idx);
  if (doc_map_.find(idx) != doc_map_.end()) {
    Log::w(kTag, __LINE__, "Registering option twice, ignoring second time: %s", name.c_str());
    return;
  }
  RegisterSpecific(name, idx, ptr, doc, is_standard);
}

// The template body is in this source file, so other source files can link only against the types
// instantiated here. A new option type needs a line here, a RegisterSpecific overload and a branch
// in SetOption.
template void ParseOptions::RegisterCommon(const std::string&, bool*, const std::string&, bool);
template void ParseOptions::RegisterCommon(const std::string&, int*, const std::string&, bool);
template void ParseOptions::RegisterCommon(const std::string&, unsigned int*, const std::string&,
                                           bool);
template void ParseOptions::RegisterCommon(const std::string&, float*, const std::string&, bool);
template void ParseOptions::RegisterCommon(const std::string&, double*, const std::string&, bool);
template void ParseOptions::RegisterCommon(const std::string&, std::string*, const std::string&,
                                           bool);

// One overload per type picks the pointer map. The lookup key is the normalised idx, while DocInfo
// receives the name as the caller spelled it for the usage text. Both maps must be filled
// together, since doc_map_ guards against duplicates and the typed map is what SetOption searches.
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx, bool* b,
                                    const std::string& doc, bool is_standard) {
  bool_map_[idx] = b;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, b), is_standard);
}
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx, int* i,
                                    const std::string& doc, bool is_standard) {
  int_map_[idx] = i;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, i), is_standard);
}
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx,
                                    unsigned int* u, const std::string& doc, bool is_standard) {
  uint_map_[idx] = u;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, u), is_standard);
}
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx, float* f,
                                    const std::string& doc, bool is_standard) {
  float_map_[idx] = f;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, f), is_standard);
}
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx, double* f,
                                    const std::string& doc, bool is_standard) {
  double_map_[idx] = f;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, f), is_standard);
}
void ParseOptions::RegisterSpecific(const std::string& name, const std::string& idx, std::string* s,
                                    const std::string& doc, bool is_standard) {
  string_map_[idx] = s;
  doc_map_[idx] = DocInfo(name, UseMessage(doc, s), is_standard);
}

// Maps '_' to '-' and ASCII capitals to lower case, so "Beam_Width" and "beam-width" are the same
// option. Registration and lookup both depend on this form. An empty name throws.
void ParseOptions::NormalizeArgName(std::string* str) {
  std::string out;
  out.reserve(str->size());
  for (char c : *str) {
    if (c == '_') {
      out += '-';
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  if (out.empty()) throw std::runtime_error("");
  *str = std::move(out);
}

// Splits at the first '=', so "--path=a=b" gives the key "path" and the value "a=b". "--flag" and
// "--flag=" both give an empty value; has_equal_sign is what tells them apart for SetOption. Input
// without the leading "--" throws, so ReadLines tests for it first.
void ParseOptions::SplitLongArg(const std::string& in, std::string* key, std::string* value,
                                bool* has_equal_sign) const {
  if (in.compare(0, 2, "--") != 0) throw std::runtime_error("");
  const size_t pos = in.find('=');
  if (pos == std::string::npos) {
    *key = in.substr(2);
    value->clear();
    *has_equal_sign = false;
  } else {
    *key = in.substr(2, pos - 2);
    *value = in.substr(pos + 1);
    *has_equal_sign = true;
  }
  convsdk::TextUtils::trim(value);
  // The key is left empty for the caller to notice; ReadLines checks for that before normalising,
  // which would throw.
  if (key->empty()) {
    PrintUsage(true);
    Log::e(kTag, __LINE__, "Invalid option (no key): %s", in.c_str());
  }
}

// Expects a key already normalised. The order of the maps does not matter, because RegisterCommon
// lets a name into only one of them. The result tells whether the name is registered, not whether
// the value was well formed: the converters report bad text themselves.
bool ParseOptions::SetOption(const std::string& key, const std::string& value,
                             bool has_equal_sign) {
  if (auto it = bool_map_.find(key); it != bool_map_.end()) {
    if (has_equal_sign && value.empty()) {
      Log::e(kTag, __LINE__, "Invalid option --%s=", key.c_str());
    }
    *it->second = ToBool(value);
  } else if (auto it = int_map_.find(key); it != int_map_.end()) {
    *it->second = ToInt(value);
  } else if (auto it = uint_map_.find(key); it != uint_map_.end()) {
    *it->second = ToUInt(value);
  } else if (auto it = float_map_.find(key); it != float_map_.end()) {
    *it->second = ToFloat(value);
  } else if (auto it = double_map_.find(key); it != double_map_.end()) {
    *it->second = ToDouble(value);
  } else if (auto it = string_map_.find(key); it != string_map_.end()) {
    // Unlike a boolean, a string option has no meaning without '=', so the bare form is reported.
    if (!has_equal_sign) Log::e(kTag, __LINE__, "Invalid option --%s", key.c_str());
    *it->second = value;
  } else {
    return false;
  }
  return true;
}

// An empty string counts as true, which is what lets a bare "--flag" switch an option on. The
// argument is a copy, so lowering its case leaves the caller's value alone; "TRUE", "T" and "1"
// are all accepted.
bool ParseOptions::ToBool(std::string str) const {
  for (char& c : str) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (str == "true" || str == "t" || str == "1" || str.empty()) return true;
  if (str == "false" || str == "f" || str == "0") return false;
  PrintUsage(true);
  Log::e(kTag, __LINE__, "Invalid format for boolean argument [expected true or false]: %s",
         str.c_str());
  return false;
}

int ParseOptions::ToInt(std::string str) const {
  char* end = nullptr;
  // Base 0 lets the prefix choose the radix: "16" and "0x10" both give 16, while "010" gives 8.
  const long v = strtol(str.c_str(), &end, 0);
  // strtol leaves end at the start of the text only when it found no number at all.
  if (end == str.c_str()) {
    PrintUsage(true);
    Log::e(kTag, __LINE__, "Invalid integer option  \"%s\"", str.c_str());
    return 0;
  }
  // Kept to 32 bits as the option variables are.
  return static_cast<int>(static_cast<unsigned int>(static_cast<unsigned long>(v)));
}

unsigned int ParseOptions::ToUInt(std::string str) const {
  char* end = nullptr;
  const unsigned long v = strtoul(str.c_str(), &end, 0);
  if (end == str.c_str()) {
    PrintUsage(true);
    Log::e(kTag, __LINE__, "Invalid integer option  \"%s\"", str.c_str());
    return 0;
  }
  // strtoul accepts a minus sign and wraps, so "-1" ends up as 4294967295 in a 32-bit variable.
  return static_cast<unsigned int>(v);
}

// Parsed as a double and then narrowed, so both floating types accept the same spellings and
// report errors alike.
float ParseOptions::ToFloat(std::string str) const {
  return static_cast<float>(ToDouble(std::move(str)));
}

double ParseOptions::ToDouble(std::string str) const {
  char* end = nullptr;
  // Accepts exponents such as "1e-3". The decimal separator follows the C locale in force.
  const double v = strtod(str.c_str(), &end);
  if (end == str.c_str()) {
    PrintUsage(true);
    Log::e(kTag, __LINE__, "Invalid floating-point option  \"%s\"", str.c_str());
    return 0;
  }
  return v;
}

// Applies options line by line, so when a later line is refused the values set by earlier lines
// stay in place. When an option appears twice, the last line wins.
int ParseOptions::ReadLines(std::istream& is, const char* bad_line_prefix) {
  std::string line;
  std::string key;
  std::string value;
  // Declared outside the loop because the cap covers the whole text, not one line.
  uint64_t budget = convsdk::limits::kMaxConfigFileBytes;
  for (int line_number = 1;; ++line_number) {
    const LineRead got = ReadBoundedLine(is, &line, &budget);
    if (got == LineRead::kEnd) break;
    if (got != LineRead::kLine) {
      const std::string text =
          got == LineRead::kLineTooLong
              ? "option text refused: line " + std::to_string(line_number) + " longer than " +
                    std::to_string(convsdk::limits::kMaxConfigLineBytes) + " bytes"
              : "option text refused: longer than " +
                    std::to_string(convsdk::limits::kMaxConfigFileBytes) + " bytes";
      Log::w(kTag, __LINE__, "%s%s", bad_line_prefix, text.c_str());
      // The text is noted as well as logged, so that the path overload of ReadConfigFile can take
      // it back and put the file's name in it.
      convsdk::NoteInputRefusal(text);
      return kCheckFailed;
    }
    // Comments go before trimming, so the blanks in front of a '#' are trimmed too and a line with
    // only a comment becomes empty. Skipped lines still advance line_number, which keeps the
    // reported numbers equal to those in the file.
    StripComment(&line);
    convsdk::TextUtils::trim(&line);
    if (line.empty()) continue;
    if (line.compare(0, 2, "--") != 0) {
      Log::w(kTag, __LINE__, "%s: line %d%s", bad_line_prefix, line_number, kBadLineText);
      return kCheckFailed;
    }
    bool has_equal_sign = false;
    SplitLongArg(line, &key, &value, &has_equal_sign);
    // No option can carry an empty name: the line is refused like any malformed one.
    if (key.empty()) return kCheckFailed;
    NormalizeArgName(&key);
    // The result is not used: a line naming an unregistered option sets nothing and reading
    // continues.
    SetOption(key, value, has_equal_sign);
  }
  return kOk;
}

int ParseOptions::ReadConfigFile(std::istream& is) {
  // Tested before the first read, so an empty file just opened still passes; its end is only
  // noticed in ReadLines.
  if (!is.good()) {
    Log::w(kTag, __LINE__, "Input config stream is broken");
    return kStreamBroken;
  }
  return ReadLines(is, "");
}

// Shares the parser and its caps with the file path; only the prefix of the log messages differs.
int ParseOptions::ReadConfigString(const std::string& text) {
  std::istringstream is(text);
  return ReadLines(is, "Reading config ");
}

// A refused file or an exception gives kCheckFailed, and text that ReadLines rejects gives
// kStreamBroken whatever code it returned. A file that cannot be opened gives kOk.
int ParseOptions::ReadConfigFile(const std::string& path) {
  Log::d(kTag, __LINE__, "Reading config file: %s", path.c_str());
  // A device, FIFO or oversized file in an option file's place is refused before it is read.
  if (convsdk::CheckInputFile(path, convsdk::limits::kMaxConfigFileBytes, "option file") ==
      convsdk::InputFileCheck::kRefused) {
    return kCheckFailed;
  }
  std::ifstream is(path.c_str(), std::ios::in);
  if (!is.is_open()) return kOk;  // a missing option file leaves every default in force
  try {
    if (ReadConfigFile(is) != kOk) {
      Log::w(kTag, __LINE__, "read config file stream failed");
      // The refusal names the file instead of "option text".
      std::string cause = convsdk::TakeInputRefusal();
      const std::string unnamed = "option text";
      if (cause.compare(0, unnamed.size(), unnamed) == 0) {
        convsdk::NoteInputRefusal("option file " + path + cause.substr(unnamed.size()));
      }
      return kStreamBroken;
    }
  } catch (const std::exception& e) {
    std::cerr << "Caught: " << e.what() << "\n";
    // std::exception is polymorphic, so typeid on the reference names the type actually thrown,
    // not the base class.
    std::cerr << "Type: " << typeid(e).name() << "\n";
    Log::w(kTag, __LINE__, "read config file %s failed and throw exception", path.c_str());
    return kCheckFailed;
  }
  return kOk;
}

// The whole text is assembled in memory and handed to stderr in one piece at the end. Ordinary
// options come first, then the standard ones.
void ParseOptions::PrintUsage(bool print_command_line) const {
  std::ostringstream os;
  os << "\n" << (usage_ != nullptr ? usage_ : "") << "\n";
  auto print_option = [&os](const DocInfo& info) {
    // setw applies to the next item only, so it is repeated for each option; a name longer than 25
    // characters is printed whole and pushes its colon to the right.
    os << "  --" << std::setw(25) << std::left << info.name_ << " : " << info.use_msg_ << "\n";
  };
  bool has_ordinary = false;
  // A first pass finds out whether there is an ordinary option at all, so the "Options:" heading
  // never stands over an empty list.
  for (const auto& entry : doc_map_) has_ordinary = has_ordinary || !entry.second.is_standard_;
  if (has_ordinary) {
    os << "Options:\n";
    for (const auto& entry : doc_map_) {
      if (!entry.second.is_standard_) print_option(entry.second);
    }
    os << "\n";
  }
  os << "Standard options:\n";
  for (const auto& entry : doc_map_) {
    if (entry.second.is_standard_) print_option(entry.second);
  }
  os << "\n";
  // No command line is ever held, so nothing follows the heading.
  if (print_command_line) os << "Command line was: \n";
  std::cerr << os.str();
  std::cerr.flush();
  fflush(stderr);
}

}  // namespace quor
