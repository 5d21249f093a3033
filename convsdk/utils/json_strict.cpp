/*
 * Reads, checks, measures and writes JSON under strict rules. ParseStrict sends its text through a
 * chain: the UTF-8 check, GrammarCheck, jsoncpp's reader, then IsWritable on the built value; the
 * caller's root is assigned once the whole chain has passed. The order matters, because the
 * grammar scan relies on the UTF-8 check and keeps deep nesting away from jsoncpp. The checked
 * writers run IsWritable before handing over to the plain writers. WithinBounds and
 * TextCostRefusal stand apart: they measure a built value and a raw text against limits, without
 * recursion.
 */
#include "convsdk/utils/json_strict.h"

#include <cmath>
#include <exception>
#include <memory>
#include <vector>

#include "convsdk/utils/text_utils.h"

namespace convsdk {
namespace json {

namespace {

// Checks the grammar of RFC 8259 over the whole text without building anything. jsoncpp's
// own strict mode lets through leading zeros, '+1', '1.', raw control characters and lone
// surrogate escapes, so the text passes this check first and jsoncpp then builds the value.
class GrammarCheck {
 public:
  // The bytes are read as unsigned char so that UTF-8 bytes from 0x80 up compare above 0x20 and
  // are not taken for control characters in Text(). The text is not copied and must outlive the
  // check.
  GrammarCheck(const char* data, size_t len) : p_(reinterpret_cast<const unsigned char*>(data)), n_(len) {}

  // A state machine with its own stack instead of recursion: `expect` says what may come next,
  // `open` which bracket must close. For "[1,]" it goes from kValue to kValueOrEnd, kAfterValue
  // and, after the comma, kValue, where ']' fails with "value expected at byte 3".
  bool Run(StrictRoot root_rule, std::string* error) {
    error_ = error;
    SkipBlanks();
    if (i_ == n_) return Fail("empty text");
    if (root_rule == StrictRoot::kObjectOrArray && p_[i_] != '{' && p_[i_] != '[') {
      return Fail("the top level is not an object or an array");
    }
    enum class Expect { kValue, kValueOrEnd, kNameOrEnd, kName, kColon, kAfterValue };
    std::vector<unsigned char> open;  // '{' or '[' per level
    Expect expect = Expect::kValue;
    for (;;) {
      SkipBlanks();
      if (i_ == n_) {
        // The text may end only outside all brackets and right after a value. Blanks were skipped
        // just before, so trailing ones pass.
        if (open.empty() && expect == Expect::kAfterValue) return true;
        return Fail("unexpected end of text");
      }
      const unsigned char c = p_[i_];
      switch (expect) {
        // Entered just after '[', so the top of `open` is that bracket and an empty array may
        // close here. After a comma the state is kValue instead, which refuses a trailing comma.
        case Expect::kValueOrEnd:
          if (c == ']') {
            ++i_;
            open.pop_back();
            expect = Expect::kAfterValue;
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{' || c == '[') {
            // Tested before the push: with 64 levels open, the 65th bracket is refused.
            if (open.size() >= kStrictMaxDepth) return Fail("nesting too deep");
            open.push_back(c);
            ++i_;
            expect = c == '{' ? Expect::kNameOrEnd : Expect::kValueOrEnd;
          } else {
            if (!ScalarValue()) return false;
            expect = Expect::kAfterValue;
          }
          break;
        case Expect::kNameOrEnd:
          if (c == '}') {
            ++i_;
            open.pop_back();
            expect = Expect::kAfterValue;
            break;
          }
          [[fallthrough]];
        case Expect::kName:
          if (c != '"') return Fail("member name expected");
          if (!Text()) return false;
          expect = Expect::kColon;
          break;
        case Expect::kColon:
          if (c != ':') return Fail("':' expected");
          ++i_;
          expect = Expect::kValue;
          break;
        case Expect::kAfterValue:
          // Must stay ahead of the uses of open.back() below, which need a non-empty stack.
          if (open.empty()) return Fail("text after the value");
          if (c == ',') {
            ++i_;
            expect = open.back() == '{' ? Expect::kName : Expect::kValue;
          } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
            // `expect` stays kAfterValue, so closing brackets can follow one another, as in "]]".
            ++i_;
            open.pop_back();
          } else {
            return Fail(open.back() == '{' ? "',' or '}' expected" : "',' or ']' expected");
          }
          break;
      }
    }
  }

 private:
  // Returns false so that callers can return its result directly. The offset is the scan position
  // at that moment, which for a bad escape is the byte after the escape letter.
  bool Fail(const char* why) {
    if (error_) *error_ = std::string(why) + " at byte " + std::to_string(i_);
    return false;
  }

  void SkipBlanks() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }

  bool ScalarValue() {
    const unsigned char c = p_[i_];
    if (c == '"') return Text();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (Literal("true") || Literal("false") || Literal("null")) return true;
    return Fail("value expected");
  }

  // Moves i_ on a full match only, so ScalarValue() can try the next word from the same byte. What
  // follows the word is not looked at here: in "truex" the 'x' is refused by Run() in state
  // kAfterValue.
  bool Literal(const char* word) {
    size_t k = 0;
    while (word[k] != '\0') {
      if (i_ + k >= n_ || p_[i_ + k] != static_cast<unsigned char>(word[k])) return false;
      ++k;
    }
    i_ += k;
    return true;
  }

  bool Digit() const { return i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9'; }

  bool Number() {
    if (p_[i_] == '-') ++i_;
    if (!Digit()) return Fail("digit expected");
    // A leading zero ends the integer part. In "01" the scan stops before the '1', which Run()
    // then refuses because a value has just ended.
    if (p_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!Digit()) return Fail("digit expected after '.'");
      while (Digit()) ++i_;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!Digit()) return Fail("digit expected in the exponent");
      while (Digit()) ++i_;
    }
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  long Hex4() {
    // i_ does not pass n_, so the subtraction cannot wrap.
    if (n_ - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char h = p_[i_ + k];
      int d;
      if (h >= '0' && h <= '9') {
        d = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        d = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        d = h - 'A' + 10;
      } else {
        return -1;
      }
      // "00e9" gives 0, 0, 14 and then 14 * 16 + 9 = 233.
      v = v * 16 + d;
    }
    // Moved past the digits on success alone, so missing digits are reported at the place where
    // the four should start.
    i_ += 4;
    return v;
  }

  // A quoted text starting at '"'. The whole input is already known to be UTF-8.
  bool Text() {
    ++i_;
    for (;;) {
      if (i_ == n_) return Fail("unterminated text");
      const unsigned char c = p_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return Fail("control character in a text");
      if (c != '\\') {
        ++i_;
        continue;
      }
      ++i_;
      if (i_ == n_) return Fail("unterminated text");
      const unsigned char e = p_[i_++];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
      if (e != 'u') return Fail("bad escape");
      const long unit = Hex4();
      if (unit < 0) return Fail("bad \\u escape");
      // A low half is consumed together with its high half below, so one met here has no partner.
      if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail("lone low surrogate");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') return Fail("lone high surrogate");
        i_ += 2;
        const long low = Hex4();
        // Hex4()'s -1 is below 0xDC00, so missing digits are caught by this test as well.
        if (low < 0xDC00 || low > 0xDFFF) return Fail("lone high surrogate");
      }
    }
  }

  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
  std::string* error_ = nullptr;
};

// On failure `*what` names the fault and `*where` holds the path from `value` down to it
// (".a[2]"), built only while unwinding so a good value costs no text work.
bool CheckWritable(const convjson::Value& value, std::string* where, const char** what,
                   size_t depth = 0) {
  switch (value.type()) {
    case convjson::realValue:
      if (!std::isfinite(value.asDouble())) {
        *what = "non-finite number";
        return false;
      }
      return true;
    case convjson::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // The begin and end pointers take in NUL bytes inside the text, which a C string would hide.
      if (value.getString(&begin, &end) && !TextUtils::IsValidUtf8(begin, static_cast<size_t>(end - begin))) {
        *what = "text that is not UTF-8";
        return false;
      }
      return true;
    }
    case convjson::arrayValue:
      // Depth-counted: a host's tree of any depth costs at most this many frames.
      if (depth >= kStrictMaxDepth) {
        *what = "nesting too deep";
        return false;
      }
      for (convjson::ArrayIndex k = 0; k < value.size(); ++k) {
        // Each level puts its own step in front of what the deeper ones wrote: for {"a":[1,2,NaN]}
        // the array gives "[2]" and the object makes it ".a[2]".
        if (!CheckWritable(value[k], where, what, depth + 1)) {
          where->insert(0, "[" + std::to_string(k) + "]");
          return false;
        }
      }
      return true;
    case convjson::objectValue:
      // The outermost container has depth 0, so 64 nested containers pass and a 65th is refused,
      // the same bound as in GrammarCheck.
      if (depth >= kStrictMaxDepth) {
        *what = "nesting too deep";
        return false;
      }
      for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string name = it.name();
        // A bad name is left out of the path, which then leads to the object holding it.
        if (!TextUtils::IsValidUtf8(name)) {
          *what = "member name that is not UTF-8";
          return false;
        }
        if (!CheckWritable(*it, where, what, depth + 1)) {
          where->insert(0, "." + name);
          return false;
        }
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool ParseStrict(const char* data, size_t len, StrictRoot root_rule, convjson::Value* root, std::string* error) {
  if (data == nullptr || root == nullptr) {
    if (error) *error = "null input";
    return false;
  }
  // Has to come first, because GrammarCheck::Text() passes bytes from 0x80 up unexamined.
  if (!TextUtils::IsValidUtf8(data, len)) {
    if (error) *error = "the text is not UTF-8";
    return false;
  }
  if (!GrammarCheck(data, len).Run(root_rule, error)) return false;

  convjson::CharReaderBuilder builder;
  // Strict mode also turns on jsoncpp's refusal of repeated member names, which the grammar scan
  // does not look for.
  convjson::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // the root rule is the grammar check's
  // 64 + 16 = 80, above the 64 levels already enforced, so jsoncpp's own limit is not the one that
  // decides.
  builder["stackLimit"] = static_cast<int>(kStrictMaxDepth) + 16;
  std::unique_ptr<convjson::CharReader> reader(builder.newCharReader());
  convjson::Value parsed;
  std::string errs;
  bool ok = false;
  // jsoncpp reports some faults by throwing; they are turned into an ordinary failure with a text.
  try {
    ok = reader->parse(data, data + len, &parsed, &errs);
  } catch (const std::exception& ex) {
    errs = ex.what();
    ok = false;
  }
  if (!ok) {
    // Left after the grammar check: a repeated member name, or a number out of range.
    if (error) *error = errs;
    return false;
  }
  // Ensures that a value returned from here is accepted by the checked writers too.
  if (!IsWritable(parsed, error)) return false;
  *root = std::move(parsed);
  return true;
}

bool ParseStrict(const std::string& text, StrictRoot root_rule, convjson::Value* root, std::string* error) {
  return ParseStrict(text.data(), text.size(), root_rule, root, error);
}

bool IsWritable(const convjson::Value& value, std::string* why) {
  std::string where;
  const char* what = "";
  if (CheckWritable(value, &where, &what)) return true;
  // `$` stands for `value` itself, so a fault in the root reads "... at $" with an empty path.
  if (why) *why = std::string(what) + " at $" + where;
  return false;
}

// Adds up an estimate of the size: 2 per container, name length + 3 per member, length + 2 per
// text and 8 per other scalar. {"a":[1,"xy"]} costs 2 + 4 + 2 + 8 + 4 = 20. `budget` must not be
// null, and `value` must stay unchanged during the walk, which holds pointers into it.
bool WithinBounds(const convjson::Value& value, int max_depth, size_t* budget, std::string* why) {
  struct Item {
    const convjson::Value* value;
    int depth;  // containers around it
  };
  std::vector<Item> todo{{&value, 0}};
  auto take = [&](size_t bytes) {
    // Compared before subtracting, so the unsigned budget cannot wrap. An overrun also empties it,
    // which makes later values that share the budget fail too, since a value costs at least 2.
    if (bytes > *budget) {
      *budget = 0;
      if (why) *why = "larger than its limit";
      return false;
    }
    *budget -= bytes;
    return true;
  };
  while (!todo.empty()) {
    const Item item = todo.back();
    todo.pop_back();
    const convjson::Value& v = *item.value;
    if (v.isArray() || v.isObject()) {
      if (item.depth >= max_depth) {
        if (why) *why = "nested deeper than " + std::to_string(max_depth);
        return false;
      }
      if (!take(2)) return false;
      if (v.isArray()) {
        for (convjson::ArrayIndex k = 0; k < v.size(); ++k) todo.push_back({&v[k], item.depth + 1});
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) {
          const char* end = nullptr;
          const char* begin = it.memberName(&end);
          if (!take(static_cast<size_t>(end - begin) + 3)) return false;
          todo.push_back({&*it, item.depth + 1});
        }
      }
    } else if (v.isString()) {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!take(v.getString(&begin, &end) ? static_cast<size_t>(end - begin) + 2 : 2)) {
        return false;
      }
    } else if (!take(8)) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> WriteCompactChecked(const convjson::Value& value) {
  // The plain writer makes no such check, so the test has to come first.
  if (!IsWritable(value)) return std::nullopt;
  return WriteCompact(value);
}

std::optional<std::string> WritePrettyChecked(const convjson::Value& value) {
  if (!IsWritable(value)) return std::nullopt;
  return WriteStyled(value);
}

std::optional<std::string> TextCostRefusal(const char* data, size_t len, size_t max_values,
                                           size_t max_depth) {
  if (data == nullptr) return std::nullopt;
  // Starts at 1 for the root; an opening bracket then adds its first element and a comma the next
  // one. "[1,2,3]" gives 1 + 1 + 2 = 4: the array and three elements. An empty container therefore
  // counts one more than it holds.
  size_t values = 1;
  size_t depth = 0;
  bool in_text = false;
  for (size_t i = 0; i < len; ++i) {
    const char c = data[i];
    if (in_text) {
      if (c == '\\') {
        // Steps over the escaped byte, so that \" does not end the text.
        ++i;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_text = true;
        break;
      case '{':
      case '[':
        if (++depth > max_depth) {
          return "nested deeper than " + std::to_string(max_depth);
        }
        ++values;
        break;
      case '}':
      case ']':
        // The grammar has not been checked at this point; a stray closing bracket must not wrap
        // the unsigned depth.
        if (depth > 0) --depth;
        break;
      case ',':
        ++values;
        break;
      default:
        continue;
    }
    if (values > max_values) {
      // The whole count, for the cause: one more pass of the same cheap kind.
      size_t total = values;
      // A limit of one or more is first passed at a comma or an opening bracket, which lies
      // outside texts, so this pass starts unquoted.
      bool quoted = false;
      for (size_t k = i + 1; k < len; ++k) {
        if (quoted) {
          if (data[k] == '\\') {
            ++k;
          } else if (data[k] == '"') {
            quoted = false;
          }
        } else if (data[k] == '"') {
          quoted = true;
        } else if (data[k] == ',' || data[k] == '{' || data[k] == '[') {
          ++total;
        }
      }
      return std::to_string(total) + " values, more than the limit of " +
             std::to_string(max_values);
    }
  }
  return std::nullopt;
}

}  // namespace json
}  // namespace convsdk
