#ifndef SPEECH_CLIENT_PARAM_TEXT_H_
#define SPEECH_CLIENT_PARAM_TEXT_H_

#include <string>

// Small text rules shared by the request parameters, the generators and the controller.
namespace qsp_text {

// The C library's atoi rules without its undefined overflow: leading white space skipped,
// an optional sign, decimal digits up to the first other character; 0 without digits or
// for a null pointer. Values beyond the 32-bit range saturate at INT32_MIN / INT32_MAX.
int ParseAtoi(const char* text);

// True for parameter keys whose values may be credentials ("Token", "ApiKey", "Appkey",
// "appkey", and any key containing token, key, secret, auth or password in any case):
// such values only appear masked in logs.
bool IsSecretParamKey(const char* key);

// `value` as it may appear in a log line for `key`: masked for secret keys, else unchanged.
std::string ValueForLog(const char* key, const std::string& value);

// A command text as it may appear in a log line: the credential members of its "header"
// ("token", "appkey", "apikey") masked. Text that is not a JSON object is returned as it
// is (the client only builds JSON objects). A trailing line feed is kept.
std::string MaskCommandSecrets(const std::string& command);

}  // namespace qsp_text

#endif  // SPEECH_CLIENT_PARAM_TEXT_H_
