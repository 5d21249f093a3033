/*
 * Builds the one-line, human-readable message for a failed conversation from a status code and up
 * to two raw texts. Each text is read either as a JSON object, from which the service's error text
 * is picked, or as plain words, where transport reports made of name=value fields are rephrased.
 * The first text that yields a cause is used, then joined with the code's name and advice. An
 * empty string means "no cause found" throughout, and that is what moves the search on to the next
 * source.
 */
#include "Source/MultiModal/OLFailureText.h"

#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

#include "convsdk/engine/conv_codes.h"
#include "convsdk/utils/json_utils.h"

namespace {

// Folds line breaks, control characters and runs of spaces into single spaces and trims both ends.
std::string OneLine(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Catches line breaks that are still written as a backslash and a letter. The four characters
    // \r\n between "a" and "b" become two spaces, of which the second is dropped, leaving "a b".
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      ++i;
      c = ' ';
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The unsigned cast in the test matters: with a signed char, UTF-8 bytes from 0x80 up would
      // count as negative and be blanked.
      c = ' ';
    }
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The result points into `v` and is valid only while `v` lives. Null covers both a missing member
// and a value that is not an object.
const convjson::Value* Member(const convjson::Value& v, const char* name) {
  return v.isObject() && v.isMember(name) ? &v[name] : nullptr;
}

// The error text a service's failure message carries, in the places the three protocol
// flavours put it.
std::string ServiceErrorText(const convjson::Value& root) {
  // The order is the priority: the first place holding a non-empty string wins, and empty or
  // non-string values are passed over.
  static const char* const kPlaces[][2] = {
      {"payload", "error_message"}, {"header", "error_message"}, {"header", "status_message"},
      {"header", "status_text"},    {"payload", "message"},      {"header", "message"}};
  for (const auto& place : kPlaces) {
    const convjson::Value* part = Member(root, place[0]);
    const convjson::Value* text = part ? Member(*part, place[1]) : nullptr;
    if (text != nullptr && text->isString() && !text->asString().empty()) return text->asString();
  }
  const convjson::Value* text = Member(root, "message");
  if (text != nullptr && text->isString()) return text->asString();
  return std::string();
}

// The transport's reports ("connect error host=H port=P ... errstr=E") in words: who refused,
// which address, what the service answered. Other texts are kept.
std::string TransportInWords(const std::string& text) {
  // A name counts only at the start or after a space, so the "y=" in "url=x?y=1" stays part of the
  // value.
  static const std::regex kField("(?:^| )([a-z_]+)=");
  std::map<std::string, std::string> fields;
  std::string lead;
  std::string name;
  size_t value_at = std::string::npos;
  // A value ends where the next name begins, so each match closes the field before it. For
  // "connect error host=H port=80 errstr=Connection refused", the first match sets lead to
  // "connect error", the second stores host as "H", the third stores port as "80".
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kField);
       it != std::sregex_iterator(); ++it) {
    const size_t at = static_cast<size_t>(it->position(0));
    if (value_at == std::string::npos) {
      lead = text.substr(0, at);
    } else {
      fields[name] = text.substr(value_at, at - value_at);
    }
    name = (*it)[1].str();
    value_at = at + static_cast<size_t>(it->length(0));
  }
  if (value_at == std::string::npos) return text;
  // The last field has no match after it and takes the rest, spaces included: "Connection refused"
  // in that example, which ends as "connection refused by H:80".
  fields[name] = text.substr(value_at);
  const std::string host = fields.count("host") ? fields["host"] : std::string();
  // Stays empty without a host, even if a port is given; the branches that need an address then
  // fall through to the original text.
  const std::string where =
      fields.count("port") && !host.empty() ? host + ":" + fields["port"] : host;
  if (lead.find("gethostbyname fail") != std::string::npos) {
    const std::string name = fields.count("hostname") ? fields["hostname"] : host;
    std::string why;
    if (fields.count("error_no")) {
      // atoi gives 0 for text that is not a number, so such a field adds no reason.
      const int rc = std::atoi(fields["error_no"].c_str());
      if (rc != 0) why = std::string(" (") + gai_strerror(rc) + ")";
    }
    return "the host name " + name + " could not be resolved" + why;
  }
  // Only the words before the first field are searched, so "timeout" inside a field's value does
  // not count.
  if (lead.find("ws read first line fail") != std::string::npos && !where.empty()) {
    return "no answer to the WebSocket upgrade from " + where +
           (lead.find("timeout") != std::string::npos ? " in time" : " (the connection ended)");
  }
  if (fields.count("line") && lead.find("bad status") != std::string::npos) {
    return "the service " + (host.empty() ? std::string() : "at " + host + " ") +
           "refused the WebSocket upgrade: " + fields["line"];
  }
  if (lead.find("ssl connect failed") != std::string::npos && !where.empty()) {
    std::string why = fields.count("err_mesg") ? fields["err_mesg"] : std::string("failed");
    if (fields.count("verify")) why += " (certificate: " + fields["verify"] + ")";
    return "the TLS connection to " + where + " failed: " + why;
  }
  if (fields.count("errstr") && !where.empty()) {
    const std::string& why = fields["errstr"];
    if (why == "Connection refused") return "connection refused by " + where;
    return "cannot connect to " + where + ": " + why;
  }
  return text;
}

std::string CauseOf(const char* text) {
  if (text == nullptr || *text == '\0') return std::string();
  convjson::Value root;
  // An object without error text gives an empty cause, not its raw JSON, so the caller can turn to
  // its other text.
  if (convsdk::json::ParseObject(text, &root)) return OneLine(ServiceErrorText(root));
  // Not an object: the engine's own words, unless it is some other JSON.
  if (text[0] == '[' || text[0] == '"') return std::string();
  return OneLine(TransportInWords(text));
}

}  // namespace

std::string VoiceChatOneLine(const char* text) { return text == nullptr ? std::string() : OneLine(text); }

std::string VoiceChatFailureMessage(int32_t statusCode, const char* errMsg, const char* result) {
  std::string cause = CauseOf(errMsg);
  // `result` is consulted only when `errMsg` yields nothing.
  if (cause.empty()) cause = CauseOf(result);
  const char* name = convsdk::GetConvResultCodeText(statusCode);
  // The lookup answers "Unknown" for a code without a name; such codes read "service error 44"
  // instead.
  const bool known = std::strcmp(name, "Unknown") != 0;
  const std::string head = known ? std::string(name) + " (" + std::to_string(statusCode) + ")"
                                 : "service error " + std::to_string(statusCode);
  // The engine's texts name the code already ("Connect failed (54 UnsupportedMode): ...").
  if (known && !cause.empty() && cause.find(name) != std::string::npos) return cause;
  // What happened and what to do, then the particulars.
  const std::string advice = convsdk::GetConvResultCodeAdvice(statusCode);
  // With name N, code 5 and cause c, the message is "N (5): c" without advice and "N (5): advice
  // (c)" with it; a missing cause drops its separator too.
  if (advice.empty()) return cause.empty() ? head : head + ": " + cause;
  return head + ": " + advice + (cause.empty() ? std::string() : " (" + cause + ")");
}
