#ifndef COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H_
#define COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H_

#include <istream>
#include <map>
#include <string>

#include "common/engine_core/base/options_itf.h"

namespace quor {

// The engine's option registry. Components register typed variables by name; option text
// (lines "--name=value", "#" starts a comment) read from a file, a stream or a string then
// writes converted values straight into those variables, line by line.
//
// Names are normalised: ASCII capitals become small letters and "_" becomes "-", so
// "--Frame_Length=25" sets the option registered as "frame-length". The first registration of
// a name wins. A line naming no registered option is skipped silently.
//
// The registry does not own the variables and never acts on the four standard options
// ("config", "print-args", "help", "verbose"): it only stores their values.
// Messages go through the engine log with the tag "ParseOptions"; the usage text goes to
// standard error. Single-threaded: build, fill and read a registry on one thread.
class ParseOptions : public OptionsItf {
 public:
  // `usage` is kept as a pointer (not copied) and must outlive the registry; null prints as
  // an empty text. The first registry of the process puts standard error into line-buffered
  // mode.
  explicit ParseOptions(const char* usage);
  ~ParseOptions() override;
  ParseOptions(const ParseOptions&) = delete;
  ParseOptions& operator=(const ParseOptions&) = delete;

  // Ordinary options. Throws std::runtime_error("") for a null `ptr` or a name that
  // normalises to nothing; a name already registered logs a Warning and is ignored.
  void Register(const std::string& name, bool* ptr, const std::string& doc) override;
  void Register(const std::string& name, int* ptr, const std::string& doc) override;
  void Register(const std::string& name, unsigned int* ptr, const std::string& doc) override;
  void Register(const std::string& name, float* ptr, const std::string& doc) override;
  void Register(const std::string& name, double* ptr, const std::string& doc) override;
  void Register(const std::string& name, std::string* ptr, const std::string& doc) override;

  template <typename T>
  void RegisterTmpl(const std::string& name, T* ptr, const std::string& doc) {
    RegisterCommon(name, ptr, doc, false);
  }

  // Standard options (listed apart by PrintUsage).
  void RegisterStandard(const std::string& name, bool* ptr, const std::string& doc);
  void RegisterStandard(const std::string& name, int* ptr, const std::string& doc);
  void RegisterStandard(const std::string& name, std::string* ptr, const std::string& doc);

  // Applies option text. Each returns kOk, kStreamBroken or kCheckFailed (quor::ResultCode)
  // and never throws for anything in the text. Lines before a bad line stay applied.
  //  - path: a file that cannot be opened gives kOk and changes nothing; any failure of the
  //    text gives the Warning "read config file stream failed" and kStreamBroken.
  //  - stream: kStreamBroken when the stream is not good on entry; kCheckFailed for a line
  //    not starting with "--" or with an empty name ("--=v").
  //  - string: as the stream form.
  int ReadConfigFile(const std::string& path);
  int ReadConfigFile(std::istream& is);
  int ReadConfigString(const std::string& text);

  // Writes the usage text and every option with its help to standard error.
  void PrintUsage(bool print_command_line = false) const;

  // Stores one value under a normalised name; false (nothing changes) when no option of that
  // name exists.
  bool SetOption(const std::string& key, const std::string& value, bool has_equal_sign);

  // Normalises in place; throws std::runtime_error("") when the result is empty.
  static void NormalizeArgName(std::string* str);
  // Splits "--name=value": the value after the first "=" is trimmed, the name is not. Throws
  // std::runtime_error("") when `in` does not start with "--". An empty name prints the usage
  // and logs the Error "Invalid option (no key): %s"; `key` is then empty.
  void SplitLongArg(const std::string& in, std::string* key, std::string* value,
                    bool* has_equal_sign) const;

  // Conversions of option values. A text that does not convert prints the usage, logs an
  // Error and gives false or 0.
  bool ToBool(std::string str) const;
  int ToInt(std::string str) const;
  unsigned int ToUInt(std::string str) const;
  float ToFloat(std::string str) const;
  double ToDouble(std::string str) const;

  // Option values of the standard options, as last read.
  const std::string& config() const { return config_; }
  bool print_args() const { return print_args_; }
  bool help() const { return help_; }
  int verbose() const { return verbose_; }

 private:
  struct DocInfo {
    DocInfo() = default;
    DocInfo(const std::string& name, const std::string& use_msg, bool is_standard)
        : name_(name), use_msg_(use_msg), is_standard_(is_standard) {}
    std::string name_;     // as passed to Register, before normalisation
    std::string use_msg_;  // help text with the type and default appended
    bool is_standard_ = false;
  };

  template <typename T>
  void RegisterCommon(const std::string& name, T* ptr, const std::string& doc, bool is_standard);

  void RegisterSpecific(const std::string& name, const std::string& idx, bool* b,
                        const std::string& doc, bool is_standard);
  void RegisterSpecific(const std::string& name, const std::string& idx, int* i,
                        const std::string& doc, bool is_standard);
  void RegisterSpecific(const std::string& name, const std::string& idx, unsigned int* u,
                        const std::string& doc, bool is_standard);
  void RegisterSpecific(const std::string& name, const std::string& idx, float* f,
                        const std::string& doc, bool is_standard);
  void RegisterSpecific(const std::string& name, const std::string& idx, double* f,
                        const std::string& doc, bool is_standard);
  void RegisterSpecific(const std::string& name, const std::string& idx, std::string* s,
                        const std::string& doc, bool is_standard);

  // The reader shared by the stream and string forms; `bad_line_prefix` starts the Warning
  // for a line without the two dashes.
  int ReadLines(std::istream& is, const char* bad_line_prefix);

  std::map<std::string, bool*> bool_map_;
  std::map<std::string, int*> int_map_;
  std::map<std::string, unsigned int*> uint_map_;
  std::map<std::string, float*> float_map_;
  std::map<std::string, double*> double_map_;
  std::map<std::string, std::string*> string_map_;
  std::map<std::string, DocInfo> doc_map_;  // byte-wise order of the normalised names

  bool print_args_ = true;
  bool help_ = false;
  std::string config_;
  const char* usage_;
  int verbose_ = 0;
};

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_BASE_PARSE_OPTIONS_H_
