/*
 * Runs the client without a server: which generator a version selects, how clients share the TLS
 * set-up, how configuration files become parameters, and what a request answers before it is
 * connected. Connection failures are provoked with a URL that has no scheme, and their events are
 * collected through the callback table. The tests own the requests that the client creates. A null
 * path means no configuration file, while a path to a missing file gives no request.
 */
#include "speech_client/qsp_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/corvane_request_generator.h"
#include "speech_client/corvane_request_generator.h"
#include "speech_client/duplex_request_generator_v2.h"
#include "speech_client/qsp_request_param.h"
#include "speech_client/request_config_reader.h"
#include "speech_client/ssl_vek.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

// Values copied out during the callback, so later checks do not touch the event.
struct Recorded {
  int type;
  int code;
  bool terminate;
  std::string response;
};

// The pointer given at registration comes back as self, so it must be an Events that outlives the
// request. The lock covers a callback made from another thread.
struct Events {
  std::mutex mutex;
  std::vector<Recorded> list;
  static void On(QspEvent* e, void* self) {
    auto* events = static_cast<Events*>(self);
    std::lock_guard<std::mutex> lock(events->mutex);
    events->list.push_back({e->getMsgType(), e->getErrorCode(), e->getTerminate(), e->getResponse()});
  }
};

void RegisterAll(QspSpeechCallback* cb, Events* events) {
  cb->setOnConversationFailed(&Events::On, events);
  cb->setOnConversationStarted(&Events::On, events);
  cb->setOnConversationCompleted(&Events::On, events);
}

TEST(QspClientTest, GeneratorFactory) {
  QspClient client(false);
  // Of the versions tried, only 3 selects Corvane; the others, -1 included, give the V2 generator.
  // A null generator would fail as well, because dynamic_cast of null is null.
  for (int version : {0, 1, 2, 4, -1}) {
    std::unique_ptr<QspRequestGenerator> gen(client.createNetProtocolGenerator(version));
    EXPECT_NE(nullptr, dynamic_cast<DuplexRequestGeneratorV2*>(gen.get())) << version;
  }
  std::unique_ptr<QspRequestGenerator> gen(client.createNetProtocolGenerator(3));
  EXPECT_NE(nullptr, dynamic_cast<CorvaneRequestGenerator*>(gen.get()));
}

TEST(QspClientTest, TlsSetUpIsReferenceCounted) {
  // Counts are taken relative to this value, since other clients in the process may already hold
  // the set-up.
  const int before = SSL_VEK::references();
  {
    // The guard below is declared after first and so is released before first is destroyed, which
    // leaves the teardown free to take global_lock.
    auto first = std::make_unique<QspClient>(true);
    {
      QspClient second(true);
      QspClient untouched(false);
      // Two clients count, not three: one built with false adds no reference.
      EXPECT_EQ(before + 2, SSL_VEK::references());
    }
    // The second client's teardown leaves the set-up in place for the first.
    std::lock_guard<std::mutex> lock(SSL_VEK::global_lock);
    EXPECT_NE(nullptr, SSL_VEK::mutex_buf);
  }
  EXPECT_EQ(before, SSL_VEK::references());
  // The buffer must be gone once no references remain; if some existed beforehand, nothing can be
  // said about it here.
  if (before == 0) {
    std::lock_guard<std::mutex> lock(SSL_VEK::global_lock);
    EXPECT_EQ(nullptr, SSL_VEK::mutex_buf);
  }
}

TEST(QspClientTest, MissingConfigFileGivesNull) {
  testing_support::ConvLogCollector logs;
  QspClient client(true);
  QspSpeechCallback cb;
  const char* path = "/nonexistent/dir/qsp.conf";
  EXPECT_EQ(nullptr, client.createDuplexConversationRequest(&cb, path));
  EXPECT_EQ(nullptr, client.createDuplexConversationRequestV2(&cb, path));
  EXPECT_EQ(nullptr, client.createCorvaneConversationRequest(&cb, path, nullptr));
  EXPECT_TRUE(logs.Contains(std::string(" file: ") + path + " is not exist."));
}

TEST(QspClientTest, ConfigFileLines) {
  testing_support::TempDir dir;
  const std::string path = dir.path() + "/qsp.conf";
  // The last line has no newline and is still read. Url, Token and Format are stored parameters,
  // other names become custom ones, and a word without a colon gets an empty value.
  testing_support::WriteFile(path,
                             "# Url:wss://commented.example/x\n"
                             "\n"
                             "Url:wss://h.example/p\n"
                             "Token: tok\n"
                             "Format:pcm\r\n"
                             "loneword\n"
                             "Extra:a:b");
  std::unique_ptr<IQspRequestParam> param(generateRequestFromConfig(path.c_str(), 3, nullptr));
  ASSERT_NE(nullptr, param);
  EXPECT_EQ("wss://h.example/p", param->GetStoredParam("Url"));
  EXPECT_EQ(" tok", param->GetStoredParam("Token"));    // nothing trimmed
  EXPECT_EQ("pcm\r", param->GetStoredParam("Format"));  // nor the carriage return
  const auto custom = param->GetCustomParams();
  EXPECT_EQ("", custom.at("loneword"));
  EXPECT_EQ("a:b", custom.at("Extra"));  // split at the first colon only
  EXPECT_EQ(2u, custom.size());

  try {
    generateRequestFromConfig(path.c_str(), 7, nullptr);
    ADD_FAILURE() << "mode 7 accepted";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_EQ(310, e.getErrorcode());
  }
  // The mode that throws above gives null here, so the missing file is noticed before the mode is
  // judged.
  EXPECT_EQ(nullptr, generateRequestFromConfig((dir.path() + "/none").c_str(), 7, nullptr));
}

TEST(QspClientTest, RequestCallsBeforeConnect) {
  QspClient client(true);
  QspSpeechCallback cb;
  std::unique_ptr<QspRequest> request(client.createCorvaneConversationRequest(&cb, nullptr, this));
  ASSERT_NE(nullptr, request);
  // Actions and attribute updates are refused with 361 before a connection, while Stop and Cancel
  // return 0 with nothing to end.
  EXPECT_EQ(361, request->SendAction(kSendHumanSpeech));
  EXPECT_EQ(361, request->UpdateAttributes(convjson::Value(convjson::objectValue)));
  EXPECT_EQ(0, request->Stop(true));
  EXPECT_EQ(0, request->Stop(false));
  EXPECT_EQ(0, request->Cancel());
  const char audio[4] = {1, 2, 3, 4};
  // Flavour 3 starts without a format.
  EXPECT_EQ(-1, request->SendAudio(audio, sizeof(audio)));
  struct Case {
    const char* format;
    int expected;
  };
  // Formats match whole and by case: pcm passes but PCM does not, opu passes but opu2 does not.
  // SetParam accepts the bad names too, so the refusal comes from SendAudio, which returns 0 for a
  // good format even without a connection.
  const Case cases[] = {{"PCM", -1},  {"opu2", -1}, {"wav", -1},  {"pcm", 0},
                        {"opu", 0},   {"opus", 0},  {"speex", 0}, {"raw-opus", 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(0, request->SetParam("Format", c.format));
    EXPECT_EQ(c.expected, request->SendAudio(audio, sizeof(audio))) << c.format;
  }
  // This name is accepted with 0 but cannot be read back through GetParam.
  EXPECT_EQ(0, request->SetParam("retry_times", "3"));
  EXPECT_EQ("", request->GetParam("retry_times"));
}

TEST(QspClientTest, UnsupportedFormatIsLoggedOncePerRequest) {
  testing_support::ConvLogCollector logs;
  QspClient client(true);
  QspSpeechCallback cb;
  std::unique_ptr<QspRequest> request(client.createDuplexConversationRequestV2(&cb, nullptr));
  request->SetParam("Format", "opu2");
  const char audio[8] = {};
  // Each send fails, yet the log line appears once, so a steady audio stream does not fill the
  // log.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(-1, request->SendAudio(audio, sizeof(audio)));
  EXPECT_EQ(1, logs.Count("Format is not supported"));
}

TEST(QspClientTest, ConnectFailureEventPerFlavour) {
  QspClient client(true);
  struct Case {
    int flavour;
    const char* expected;
  };
  // Flavours 2 and 3 wrap the error text in a TaskFailed message; flavour 1 passes it on bare.
  const Case cases[] = {
      {3,
       "{\"header\":{\"name\":\"TaskFailed\",\"status\":10000018,\"status_text\":"
       "\"ERROR: Could not parse WebSocket url: nope (no scheme (ws:// or wss://))\"}}"},
      {2,
       "{\"header\":{\"name\":\"TaskFailed\",\"status\":10000018,\"status_text\":"
       "\"ERROR: Could not parse WebSocket url: nope (no scheme (ws:// or wss://))\"}}"},
      {1, "ERROR: Could not parse WebSocket url: nope (no scheme (ws:// or wss://))"},
  };
  for (const Case& c : cases) {
    // Declared before the request, as is the callback table, so both are destroyed after it.
    Events events;
    QspSpeechCallback cb;
    RegisterAll(&cb, &events);
    std::unique_ptr<QspRequest> request(
        c.flavour == 3   ? client.createCorvaneConversationRequest(&cb, nullptr, nullptr)
        : c.flavour == 2 ? client.createDuplexConversationRequestV2(&cb, nullptr)
                         : client.createDuplexConversationRequest(&cb, nullptr));
    request->SetParam("Url", "nope");
    // The event is delivered before Connect returns, which is why the list can be read at once
    // without waiting.
    EXPECT_EQ(352, request->Connect());
    ASSERT_EQ(1u, events.list.size()) << c.flavour;
    EXPECT_EQ(0, events.list[0].type);
    EXPECT_EQ(10000018, events.list[0].code);
    EXPECT_TRUE(events.list[0].terminate);
    EXPECT_EQ(c.expected, events.list[0].response) << c.flavour;
    // A start without a session fails with one more event.
    EXPECT_EQ(352, request->Start());
    EXPECT_EQ(2u, events.list.size());
  }
}

// A table with no slots set and a null table both drop the failure event, leaving the return code
// 352 to report it.
TEST(QspClientTest, EmptySlotsAndMissingTableDropEvents) {
  QspClient client(true);
  QspSpeechCallback empty;
  std::unique_ptr<QspRequest> request(client.createCorvaneConversationRequest(&empty, nullptr, nullptr));
  request->SetParam("Url", "nope");
  EXPECT_EQ(352, request->Connect());  // nobody to tell; nothing crashes
  std::unique_ptr<QspRequest> no_table(client.createCorvaneConversationRequest(nullptr, nullptr, nullptr));
  no_table->SetParam("Url", "nope");
  EXPECT_EQ(352, no_table->Connect());
}

}  // namespace
