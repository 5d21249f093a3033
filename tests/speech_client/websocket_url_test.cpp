/*
 * Checks how service URLs and bare host texts become a WebSocketAddress, and which of them are
 * refused. Most tests run a table of inputs through urlConvert2WebSocketAddress, which reports a
 * refusal by throwing ExceptionWithString. The authority tests also put each input through
 * ParseServiceUrl and ServiceUrlRefusal, so the three entry points have to agree, while the
 * clear-text rule is checked through ServiceUrlRefusal alone. The tests share no state and open no
 * connection.
 */
#include "speech_client/websocket_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "convsdk/utils/exception_with_string.h"

namespace {

TEST(WebSocketUrlTest, AcceptedForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* scheme;
    const char* address;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"wss://h/p", "", "wss", "h", 443, "p"},
      {"ws://h:8080", "", "ws", "h", 8080, ""},
      {"WSS://H:8443/a/b?c=1&d=%2F", "", "wss", "H", 8443, "a/b?c=1&d=%2F"},
      {"ws://127.0.0.1?x=1", "", "ws", "127.0.0.1", 80, "?x=1"},
      {"ws://127.0.0.1/p@q:r", "", "ws", "127.0.0.1", 80, "p@q:r"},  // '@' in the path
      {"wss://127.0.0.1:4433/f3/dialog", "", "wss", "127.0.0.1", 4433, "f3/dialog"},
      {"wss://h/", "", "wss", "h", 443, ""},
      {"wss://h:9000/", "", "wss", "h", 9000, ""},
      {"", "10.0.0.1:9000", "", "10.0.0.1", 9000, ""},
      {"", "10.0.0.1", "", "10.0.0.1", 80, ""},
      {"wss://h/p", "10.0.0.1:9000", "wss", "h", 443, "p"},  // a URL wins over the host
  };
  for (const Case& c : cases) {
    const util::WebSocketAddress a = util::urlConvert2WebSocketAddress(c.url, c.host);
    EXPECT_EQ(c.scheme, a.scheme) << c.url << " | " << c.host;
    EXPECT_EQ(c.address, a.host) << c.url << " | " << c.host;
    EXPECT_EQ(c.port, a.port) << c.url << " | " << c.host;
    EXPECT_EQ(c.path, a.path) << c.url << " | " << c.host;
  }
}

TEST(WebSocketUrlTest, RefusedForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* text;
  };
  // Each text is compared whole, so rewording an error message breaks this test. "url" or "ip" in
  // the text shows which input was parsed; with both empty the url is blamed, and the two spaces
  // in that message surround the empty quote.
  const Case cases[] = {
      {"no-scheme-here", "",
       "ERROR: Could not parse WebSocket url: no-scheme-here (no scheme (ws:// or wss://))"},
      {"", "", "ERROR: Could not parse WebSocket url:  (the url is empty)"},
      {"wss://", "", "ERROR: Could not parse WebSocket url: wss:// (no host)"},
      {"://h", "", "ERROR: Could not parse WebSocket url: ://h (no scheme (ws:// or wss://))"},
      {"wss://h:0/p", "", "ERROR: Could not parse WebSocket url: wss://h:0/p (the port 0 is not 1..65535)"},
      {"wss://h:70000", "",
       "ERROR: Could not parse WebSocket url: wss://h:70000 (the port 70000 is not 1..65535)"},
      {"https://h", "", "ERROR: Could not parse WebSocket url: https://h (the scheme \"https\" is not ws or wss)"},
      {"http://h", "", "ERROR: Could not parse WebSocket url: http://h (the scheme \"http\" is not ws or wss)"},
      {"other://h/a", "", "ERROR: Could not parse WebSocket url: other://h/a (the scheme \"other\" is not ws or wss)"},
      {"wss://h/a b", "", "ERROR: Could not parse WebSocket url: wss://h/a b (the character 0x20 in the url's path)"},
      {"", ":9000", "ERROR: Could not parse WebSocket ip: :9000"},
      {"", "h:123456", "ERROR: Could not parse WebSocket ip: h:123456"},
  };
  for (const Case& c : cases) {
    try {
      util::urlConvert2WebSocketAddress(c.url, c.host);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining cases still run
      // and one pass lists every input that was wrongly accepted.
      ADD_FAILURE() << "accepted " << c.url << " | " << c.host;
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(10000018, e.getErrorcode());
      EXPECT_EQ(c.text, std::string(e.what()));
    }
  }
}

// The authority is the host the connection goes to, and nothing else: every form in which
// some reader could find another host (user information, a backslash, ';' or stray
// characters before an '@') is refused, whatever follows it.
TEST(WebSocketUrlTest, AuthorityFormsThatHideAHostAreRefused) {
  struct Case {
    const char* url;
    const char* cause;
  };
  const Case cases[] = {
      {"ws://192.0.2.2:4000\\@127.0.0.1/f3/dialog", "user information"},
      {"ws://192.0.2.2:4000\\@localhost/f3/dialog", "user information"},
      {"ws://192.0.2.2:4000\\@[::1]/f3/dialog", "user information"},
      {"ws://192.0.2.2:4000;@127.0.0.1/f3/dialog", "user information"},
      {"ws://user:pass@127.0.0.1/f3", "user information"},
      {"ws://@127.0.0.1/f3", "user information"},
      {"wss://key@h/f3", "user information"},
      {"ws://192.0.2.2\\127.0.0.1/f3", "the character '\\' in the url's host"},
      {"ws://192.0.2.2;127.0.0.1/f3", "the character ';' in the url's host"},
      {"ws://127.0.0.1:80:90/f3", "the character ':' in the url's port"},
      {"ws://127.0.0.1:/f3", "an empty port"},
      {"ws://127.0.0.1 /f3", "the character 0x20 in the url's host"},
      {"ws://127.0.0.1%2f/f3", "the character '%' in the url's host"},
      {"ws://[::1]:4000/f3", "an IPv6 address literal"},
      {"ws://127.0.0.1\t/f3", "the character 0x09 in the url's host"},
      {"ws://127.0.0.1/f3#x", "a fragment"},
      {"ws://127.0.0.1/f3\\x", "the character '\\' in the url's path"},
      {"ws://127.0.0.1/f3%zz", "a broken %-escape"},
      {"ws:///f3", "no host"},
  };
  for (const Case& c : cases) {
    util::WebSocketAddress address;
    std::string why;
    EXPECT_FALSE(util::ParseServiceUrl(c.url, &address, &why)) << c.url;
    // Only the cause is searched for, so the wording around it may change.
    EXPECT_NE(std::string::npos, why.find(c.cause)) << c.url << ": " << why;
    const std::optional<std::string> refused = util::ServiceUrlRefusal(c.url);
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(refused.has_value()) << c.url;
    EXPECT_NE(std::string::npos, refused->find(c.cause)) << *refused;
    EXPECT_THROW(util::urlConvert2WebSocketAddress(c.url, ""), util::ExceptionWithString) << c.url;
  }
}

TEST(WebSocketUrlTest, PlainTextOnlyToLoopbackHosts) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4000/f3", true},     {"ws://127.255.0.9/f3", true},
      {"ws://localhost:4000/f3", true},     {"WS://LocalHost/f3", true},
      {"wss://192.0.2.2/f3", true},         {"wss://example.invalid/f3", true},
      {"ws://192.0.2.2:4000/f3", false},    {"ws://128.0.0.1/f3", false},
      {"ws://0177.0.0.1/f3", false},        {"ws://127.0.0.01/f3", false},
      {"ws://127.1/f3", false},             {"ws://2130706433/f3", false},
      {"ws://localhost.example/f3", false}, {"ws://127.0.0.1.example/f3", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refused = util::ServiceUrlRefusal(c.url);
    EXPECT_EQ(c.accepted, !refused.has_value()) << c.url << ": " << refused.value_or("");
    if (refused && !c.accepted) {
      // Ties the refusal to the clear-text rule; a parse error would otherwise satisfy the check
      // above just as well.
      EXPECT_NE(std::string::npos, refused->find("in clear")) << *refused;
    }
  }
}

// A URL (or host text) above 8 KiB is refused before it is copied anywhere; the error
// texts of refused URLs quote at most 1 KiB of them.
TEST(WebSocketUrlTest, OversizedUrlIsRefusedAndQuotedShort) {
  const std::string base = "wss://h/";
  // Fills the URL up to exactly the limit: the base is 8 bytes, so 8192 leaves a path of 8184, all
  // of which must survive.
  const std::string at_limit = base + std::string(util::kMaxUrlBytes - base.size(), 'p');
  EXPECT_EQ(util::kMaxUrlBytes - base.size(),
            util::urlConvert2WebSocketAddress(at_limit, "").path.size());
  // The inputs are a URL one byte too long, a host one byte too long and a 10 MiB URL. Empty
  // strings are spelled std::string() because the braced list needs every pair to have the same
  // type.
  for (const auto& input : {std::make_pair(at_limit + "p", std::string()),
                            std::make_pair(std::string(), std::string(util::kMaxUrlBytes + 1, 'h')),
                            std::make_pair(std::string(10 << 20, 'u'), std::string())}) {
    try {
      util::urlConvert2WebSocketAddress(input.first, input.second);
      ADD_FAILURE() << "accepted " << input.first.size() << " / " << input.second.size();
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(10000018, e.getErrorcode());
      // A find result of 0 means the message starts with this text.
      EXPECT_EQ(0u, std::string(e.what()).find("ERROR: WebSocket url or host above 8192 bytes ("))
          << e.what();
      EXPECT_LT(std::string(e.what()).size(), 100u);
    }
  }
  // 8000 bytes pass the size limit, so the refusal comes from the missing scheme and its message
  // quotes the input. The bound of 1100 leaves 76 bytes of wording beside a 1024-byte quote, and
  // the true length must still be named.
  const std::string unparsable(8000, 'x');
  try {
    util::urlConvert2WebSocketAddress(unparsable, "");
    ADD_FAILURE() << "accepted";
  } catch (const util::ExceptionWithString& e) {
    const std::string text = e.what();
    EXPECT_LT(text.size(), 1100u);
    EXPECT_NE(std::string::npos, text.find("(8000 bytes)")) << text;
  }
}

TEST(WebSocketUrlTest, VeryLongPartsAreKeptWhole) {
  // 300 characters is more than DNS allows for a name, so this shows that the parser neither cuts
  // nor rejects on that ground. The whole URL is 5307 bytes, below the size limit.
  const std::string host(300, 'h');
  const std::string path(5000, 'p');
  const util::WebSocketAddress a = util::urlConvert2WebSocketAddress("wss://" + host + "/" + path, "");
  EXPECT_EQ(host, a.host);
  EXPECT_EQ(path, a.path);
}

}  // namespace
