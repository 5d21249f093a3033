#include "speech_client/websocket_url.h"

#include <gtest/gtest.h>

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
      {"https://h", "", "https", "h", 443, ""},
      {"http://h", "", "http", "h", 80, ""},
      {"other://h/a/b?c=1", "", "other", "h", 80, "a/b?c=1"},
      {"wss://127.0.0.1:4433/f3/dialog", "", "wss", "127.0.0.1", 4433, "f3/dialog"},
      {"wss://h/", "", "wss", "h", 443, ""},
      {"wss://h:9000/", "", "wss", "h", 9000, ""},
      {"wss://h/a b", "", "wss", "h", 443, "a"},  // the path ends at white space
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
  const Case cases[] = {
      {"no-scheme-here", "", "ERROR: Could not parse WebSocket url: no-scheme-here"},
      {"", "", "ERROR: Could not parse WebSocket url: "},
      {"wss://", "", "ERROR: Could not parse WebSocket url: wss://"},
      {"://h", "", "ERROR: Could not parse WebSocket url: ://h"},
      {"wss://h:0/p", "", "ERROR: Could not parse WebSocket url: wss://h:0/p"},
      {"wss://h:70000", "", "ERROR: Could not parse WebSocket url: wss://h:70000"},
      {"", ":9000", "ERROR: Could not parse WebSocket ip: :9000"},
      {"", "h:123456", "ERROR: Could not parse WebSocket ip: h:123456"},
  };
  for (const Case& c : cases) {
    try {
      util::urlConvert2WebSocketAddress(c.url, c.host);
      ADD_FAILURE() << "accepted " << c.url << " | " << c.host;
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(10000018, e.getErrorcode());
      EXPECT_EQ(c.text, std::string(e.what()));
    }
  }
}

// A URL (or host text) above 8 KiB is refused before it is copied anywhere; the error
// texts of refused URLs quote at most 1 KiB of them.
TEST(WebSocketUrlTest, OversizedUrlIsRefusedAndQuotedShort) {
  const std::string base = "wss://h/";
  const std::string at_limit = base + std::string(util::kMaxUrlBytes - base.size(), 'p');
  EXPECT_EQ(util::kMaxUrlBytes - base.size(),
            util::urlConvert2WebSocketAddress(at_limit, "").path.size());
  for (const auto& input : {std::make_pair(at_limit + "p", std::string()),
                            std::make_pair(std::string(), std::string(util::kMaxUrlBytes + 1, 'h')),
                            std::make_pair(std::string(10 << 20, 'u'), std::string())}) {
    try {
      util::urlConvert2WebSocketAddress(input.first, input.second);
      ADD_FAILURE() << "accepted " << input.first.size() << " / " << input.second.size();
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(10000018, e.getErrorcode());
      EXPECT_EQ(0u, std::string(e.what()).find("ERROR: WebSocket url or host above 8192 bytes ("))
          << e.what();
      EXPECT_LT(std::string(e.what()).size(), 100u);
    }
  }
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
  const std::string host(300, 'h');
  const std::string path(5000, 'p');
  const util::WebSocketAddress a = util::urlConvert2WebSocketAddress("wss://" + host + "/" + path, "");
  EXPECT_EQ(host, a.host);
  EXPECT_EQ(path, a.path);
}

}  // namespace
