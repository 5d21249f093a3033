/*
 * Edits compact JSON by plain text search, so every byte outside a replaced value stays as it was.
 * ReplaceFreshId runs ReplaceMember and checks what it collected with IsFreshId. Problems are
 * reported through non-fatal gtest expectations, so callers get a result back even after a
 * failure.
 */
#include "support/qsp_command_text.h"

#include <gtest/gtest.h>

namespace testing_support {

bool IsFreshId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

std::string ReplaceMember(const std::string& text, const std::string& member,
                          const std::string& placeholder, std::vector<std::string>* found) {
  const std::string key = "\"" + member + "\":\"";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t at = text.find(key, pos);
    if (at == std::string::npos) break;
    const size_t value_begin = at + key.size();
    const size_t value_end = text.find('"', value_begin);
    if (value_end == std::string::npos) break;
    out.append(text, pos, value_begin - pos);
    out.append(placeholder);
    if (found) found->push_back(text.substr(value_begin, value_end - value_begin));
    // Resumes at the closing quote, which is then copied with the next stretch: {"id":"ab"} with
    // placeholder X becomes {"id":" then X then "}.
    pos = value_end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string ReplaceFreshId(const std::string& text, const std::string& member,
                           const std::string& placeholder, std::string* id) {
  std::vector<std::string> ids;
  std::string out = ReplaceMember(text, member, placeholder, &ids);
  EXPECT_EQ(1u, ids.size()) << text;
  // EXPECT_EQ does not end the function, so an empty list still arrives here.
  if (!ids.empty()) {
    EXPECT_TRUE(IsFreshId(ids[0])) << ids[0];
    if (id) *id = ids[0];
  }
  return out;
}

convjson::Value ParseJson(const std::string& text) {
  convjson::Value value;
  EXPECT_TRUE(convsdk::json::Parse(text, &value)) << text;
  return value;
}

}  // namespace testing_support
