// How a started dialog ends when the service misbehaves: every failure ends the session and
// its connection (no half-open state), a Close with a code other than 1000/1001 is a failure
// with that code, and this side's Close says why. Against the misbehaving raw-socket peer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qsp_dialog_harness.h"
#include "speech_client/qsp_client.h"
#include "speech_client/qsp_request.h"
#include "support/misbehaving_peer.h"

namespace {

using qsp_dialog_harness::Events;
using qsp_dialog_harness::kWait;
using qsp_dialog_harness::Recorded;
using testing_support::MisbehavingPeer;

constexpr const char* kKey = "sk-closing-test-key-0123456789";

// One flavour-3 request on the peer.
class PeerDialog {
 public:
  bool Start(const std::string& mode, const std::string& reason = "") {
    if (!peer_.Start(mode, "", "", 0, reason)) return false;
    qsp_dialog_harness::RegisterAll(&callback_, &events_);
    request_.reset(client_.createCorvaneConversationRequest(&callback_, nullptr, this));
    if (!request_) return false;
    request_->SetParam("Url", peer_.Url().c_str());
    request_->SetParam("ApiKey", kKey);
    request_->SetParam("Format", "pcm");
    return request_->Connect() == 0 && request_->Start() == 0;
  }
  QspRequest& request() { return *request_; }
  MisbehavingPeer& peer() { return peer_; }
  Events& events() { return events_; }

 private:
  MisbehavingPeer peer_;
  QspClient client_{true};
  QspSpeechCallback callback_;
  Events events_;
  std::unique_ptr<QspRequest> request_;
};

struct EndCase {
  const char* mode;
  int type;              // the one final event
  int code;              // its status code
  const char* text;      // a part of its text
  const char* answered;  // this side's Close code as the peer saw it ("" when none can come)
};

// Names the case in GoogleTest's output rather than its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.mode; }

class SessionEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(SessionEndTest, OneFinalEventAndTheConnectionGoes) {
  const EndCase c = GetParam();
  PeerDialog d;
  ASSERT_TRUE(d.Start(c.mode));
  ASSERT_TRUE(d.events().WaitFor([](const std::vector<Recorded>& l) {
    return Events::CountOf(l, QspEvent::kConversationFailed) +
               Events::CountOf(l, QspEvent::kConversationCompleted) >
           0;
  }));
  if (*c.answered != '\0') {
    std::string line;
    ASSERT_TRUE(d.peer().WaitForEvent("client_close", kWait, &line));
    EXPECT_EQ(c.answered, MisbehavingPeer::Field(line, "code")) << line;
  }
  // The socket is closed from this side, without waiting for Stop or a cancel.
  ASSERT_TRUE(d.peer().WaitForEvent("eof", kWait));
  const std::vector<Recorded> all = d.events().All();
  size_t finals = 0;
  for (const Recorded& r : all) {
    if (r.type != QspEvent::kConversationFailed && r.type != QspEvent::kConversationCompleted) {
      continue;
    }
    ++finals;
    EXPECT_EQ(c.type, r.type);
    EXPECT_EQ(c.code, r.code) << r.response;
    EXPECT_NE(std::string::npos, r.response.find(c.text)) << r.response;
    if (r.type == QspEvent::kConversationFailed) {
      EXPECT_TRUE(r.terminate);
    }
  }
  EXPECT_EQ(1u, finals);
  // Nothing goes out on a closed session.
  const char audio[640] = {0};
  EXPECT_LT(d.request().SendAudio(audio, sizeof(audio)), 0);
  EXPECT_NE(0, d.request().SendAction(kSendHumanSpeech));
  EXPECT_EQ(0, d.request().Stop(false));
}

INSTANTIATE_TEST_SUITE_P(
    Misbehaviours, SessionEndTest,
    ::testing::Values(
        EndCase{"masked", QspEvent::kConversationFailed, 51, "masked frame from the server",
                "1002"},
        EndCase{"close-1011", QspEvent::kConversationFailed, 1011,
                "the service closed the connection with code 1011: internal error", "1011"},
        EndCase{"non-json", QspEvent::kConversationFailed, 10000031, "Json reader fail", "1008"},
        EndCase{"reset", QspEvent::kConversationFailed, 51, "", ""},
        EndCase{"close-1001", QspEvent::kConversationCompleted, 1001, "Stopped", "1001"}),
    [](const ::testing::TestParamInfo<EndCase>& info) {
      std::string name;
      for (const char* p = info.param.mode; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

// A Close reason that carries the credential reaches the host masked.
TEST(SessionEndTest, CloseReasonHoldingTheCredentialIsMasked) {
  PeerDialog d;
  ASSERT_TRUE(d.Start("close-1011", std::string("bad key ") + kKey));
  ASSERT_TRUE(d.events().WaitForType(QspEvent::kConversationFailed));
  const std::vector<Recorded> all = d.events().All();
  for (const Recorded& r : all) {
    EXPECT_EQ(std::string::npos, r.response.find(kKey)) << r.response;
    if (r.type == QspEvent::kConversationFailed) {
      EXPECT_NE(std::string::npos, r.response.find("bad key sk-c")) << r.response;
    }
  }
}

}  // namespace
