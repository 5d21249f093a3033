#ifndef TESTS_SUPPORT_QSP_COMMAND_TEXT_H_
#define TESTS_SUPPORT_QSP_COMMAND_TEXT_H_

#include <string>
#include <vector>

#include "convsdk/utils/json_utils.h"

namespace testing_support {

// True for a fresh identifier as the client draws it: 32 lower-case hexadecimal digits.
bool IsFreshId(const std::string& id);

// Replaces the value of every `"member":"..."` in a compact JSON text by `placeholder`
// and appends the replaced values to `*found` (in text order). Used to compare command
// texts byte for byte while their fresh ids differ on every build.
std::string ReplaceMember(const std::string& text, const std::string& member,
                          const std::string& placeholder, std::vector<std::string>* found);

// The text with its one fresh id in `member` replaced by `placeholder`; a test failure
// when the text holds no such member, more than one, or one that is not a fresh id. The
// id goes to `*id` when that is not null.
std::string ReplaceFreshId(const std::string& text, const std::string& member,
                           const std::string& placeholder, std::string* id = nullptr);

// Parses a JSON text the test wrote; a test failure (and null) when it is not JSON.
convjson::Value ParseJson(const std::string& text);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_QSP_COMMAND_TEXT_H_
