#ifndef SOURCE_MULTIMODAL_OLFAILURETEXT_H_
#define SOURCE_MULTIMODAL_OLFAILURETEXT_H_

#include <cstdint>
#include <string>

// The message of the error a failure event becomes: the code's name and the cause in words,
// never the protocol's JSON. `errMsg` is the event's error text (the engine's own failures
// put the cause there), `result` the whole response (a service's failure message, whose
// error text is read from it). Pure; any thread.
std::string VoiceChatFailureMessage(int32_t statusCode, const char* errMsg, const char* result);

// `text` as one line: control characters (and the escaped line breaks some services send)
// become spaces, runs of spaces one, no trailing space. A null text is "". Pure.
std::string VoiceChatOneLine(const char* text);

#endif  // SOURCE_MULTIMODAL_OLFAILURETEXT_H_
