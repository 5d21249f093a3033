/*
 * Runs HttpsService against a scripted local server and checks what goes over the wire and what
 * comes back. A test starts a server with StartServer, builds a request with Post, hands it to
 * DataTask with a completion numbered by HttpsCompletions, and reads the outcome through
 * Completed, which also checks the rules each completion must keep. Tests about what must not be
 * sent look at the server's event log instead, since an error reply alone doesn't show that
 * nothing went out. The later tests cover cancelling, destroying the service with tasks pending,
 * and destroying it from inside a completion.
 */
#include "platform/HttpsService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/Url.h"
#include "support/https_completions.h"
#include "support/https_test_server.h"
#include "support/platform_pump.h"
#include "support/thread_switches.h"

namespace {

using platform::HttpsRequest;
using platform::HttpsService;
using testing_support::HttpsCompletions;
using testing_support::HttpsServerCert;
using testing_support::HttpsServerEvent;
using testing_support::HttpsTestServer;
using testing_support::HttpsTestServerOptions;

constexpr char kServiceThread[] = "platform.https";

// Gives null when the server can't start, so callers assert on the result before using it. TrustCa
// is called whichever certificate was chosen, so the refusal tests differ from the others in the
// certificate alone.
std::unique_ptr<HttpsTestServer> StartServer(const std::string& script,
                                             HttpsServerCert cert = HttpsServerCert::kTrusted, bool tls = true) {
  HttpsTestServerOptions options;
  options.script = script;
  options.cert = cert;
  options.tls = tls;
  auto server = std::make_unique<HttpsTestServer>(options);
  if (!server->Start()) return nullptr;
  server->TrustCa();
  return server;
}

// A valid request that a test then bends in one respect. The 20 second time-out is far above what
// a local reply needs; tests about time-outs overwrite it.
HttpsRequest Post(const std::string& url, std::string body = "{}") {
  HttpsRequest r;
  r.url = url;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.timeout = std::chrono::seconds(20);
  return r;
}

// The one completion of task `id`, checked to have run once on the service thread.
HttpsCompletions::Entry Completed(HttpsCompletions& done, int id) {
  // EXPECT rather than ASSERT, because gtest's fatal checks return without a value and so can't be
  // used in a function that returns an Entry. After a failure here the checks below still run.
  EXPECT_TRUE(done.WaitFor(id)) << "task " << id << " never completed";
  HttpsCompletions::Entry e = done.Get(id);
  EXPECT_EQ(e.calls, 1) << "task " << id;
  EXPECT_EQ(e.thread_name, kServiceThread) << "task " << id;
  // Comparing the two flags for inequality is an exclusive or: it fails when both are set and also
  // when neither is.
  EXPECT_NE(e.reply.body.has_value(), e.reply.error.has_value()) << "exactly one of body and error";
  return e;
}

// A predicate for the server's WaitFor: true once every accepted connection has also been closed.
// The accepted > 0 part matters at the start, when an empty log would give 0 == 0 and end the wait
// before any connection was made.
bool ConnectionsClosed(const std::vector<HttpsServerEvent>& events) {
  int accepted = 0;
  int closed = 0;
  for (const auto& e : events) {
    accepted += e.event == "accepted";
    closed += e.event == "closed";
  }
  return accepted > 0 && accepted == closed;
}

int CountEvents(const std::vector<HttpsServerEvent>& events, const std::string& kind) {
  int n = 0;
  for (const auto& e : events) n += e.event == kind;
  return n;
}

TEST(HttpsServiceTest, PostCarriesMethodOrderedHeadersAndBodyByteForByte) {
  auto server = StartServer(R"({"default": {"status": 200, "body": "{\"ok\":true}"}})");
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  // The bytes include a NUL, so the length must be given explicitly; a string built from the
  // pointer alone would stop there. sizeof less one drops just the literal's terminator, leaving
  // 20 bytes, and the 3000 added make a body of 3020.
  static const char kBytes[] = "{\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}\0\x01\xff";
  const std::string body = std::string(kBytes, sizeof(kBytes) - 1) + std::string(3000, 'b');
  HttpsRequest r = Post(server->Url("/api/v1/credential"), body);
  // Replaces the header Post set. The names are not in alphabetical order and X-Alpha has an empty
  // value, so a client that sorts headers or drops empty ones fails the comparison below.
  r.headers = {{"Content-Type", "application/json"},
               {"Authorization", "Bearer sk-test-secret-key"},
               {"X-Zeta", "last?"},
               {"X-Alpha", ""}};
  service.DataTask(r, done.For(1));
  const auto e = Completed(done, 1);
  ASSERT_TRUE(e.reply.body.has_value()) << e.reply.error.value_or("");
  EXPECT_EQ(*e.reply.body, "{\"ok\":true}");
  EXPECT_EQ(e.reply.status, 200);

  const auto requests = server->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpsServerEvent& got = requests[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/api/v1/credential");
  EXPECT_EQ(got.body, body);
  std::vector<std::pair<std::string, std::string>> ours;
  std::string content_length;
  // Picks out the kinds of header the test supplied and passes over others, such as
  // Content-Length. As ours keeps arrival order and repeats, comparing it with r.headers also
  // catches a header that was moved or sent twice.
  for (const auto& h : got.headers) {
    if (h.first == "Content-Type" || h.first == "Authorization" || h.first.rfind("X-", 0) == 0) ours.push_back(h);
    if (h.first == "Content-Length") content_length = h.second;
    EXPECT_NE(h.first, "Expect") << "no 100-continue round trip";
    EXPECT_NE(h.first, "Transfer-Encoding");
  }
  EXPECT_EQ(ours, r.headers) << "the given headers, in the given order and nothing more";
  EXPECT_EQ(content_length, std::to_string(body.size()));
}

TEST(HttpsServiceTest, ReplyBodySizes) {
  const size_t kMax = platform::kHttpsMaxReplyBytes;
  // The limit is tried exactly and one byte over: 1048576 must pass and 1048577 must fail. The
  // chunked pair matters because a chunked reply states no total length up front, so the excess
  // can only be noticed as the data arrives.
  auto server = StartServer(R"({"routes": {
      "/empty": {"body": ""},
      "/max": {"body_size": 1048576},
      "/over": {"body_size": 1048577},
      "/max-chunked": {"body_size": 1048576, "chunked": true},
      "/over-chunked": {"body_size": 1048577, "chunked": true}}})");
  ASSERT_TRUE(server);
  // The script spells the sizes out as numbers, so a changed constant must stop the test here
  // rather than leave it testing the wrong boundary.
  ASSERT_EQ(kMax, 1048576u);
  struct Case {
    const char* path;
    bool ok;
    size_t size;
  } cases[] = {
      {"/empty", true, 0}, {"/max", true, kMax}, {"/over", false, 0}, {"/max-chunked", true, kMax},
      {"/over-chunked", false, 0},
  };
  HttpsService service;
  HttpsCompletions done;
  // All five are started before any is awaited. They may finish in any order; the id ties each
  // reply to its case.
  for (int i = 0; i < 5; ++i) service.DataTask(Post(server->Url(cases[i].path)), done.For(i));
  for (int i = 0; i < 5; ++i) {
    const auto e = Completed(done, i);
    if (cases[i].ok) {
      ASSERT_TRUE(e.reply.body.has_value()) << cases[i].path << ": " << e.reply.error.value_or("");
      EXPECT_EQ(e.reply.body->size(), cases[i].size) << cases[i].path;
      // The empty reply is left out because it has no first bytes to compare. For the others the
      // length is checked above and the start of the content here.
      if (!e.reply.body->empty()) {
        EXPECT_EQ(e.reply.body->substr(0, 12), "012345678901");
      }
    } else {
      ASSERT_TRUE(e.reply.error.has_value()) << cases[i].path;
      EXPECT_NE(e.reply.error->find("larger than 1048576"), std::string::npos) << *e.reply.error;
    }
  }
}

TEST(HttpsServiceTest, ErrorStatusWithBodyIsAReply) {
  auto server = StartServer(R"({"default": {"status": 500, "body": "{\"code\":\"InternalError\"}"}})");
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  service.DataTask(Post(server->Url("/x")), done.For(1));
  const auto e = Completed(done, 1);
  // A 500 is still a complete HTTP exchange, so it must arrive as body and status. Completed has
  // already checked that no error is set beside the body.
  ASSERT_TRUE(e.reply.body.has_value());
  EXPECT_EQ(e.reply.status, 500);
  EXPECT_EQ(*e.reply.body, "{\"code\":\"InternalError\"}");
}

TEST(HttpsServiceTest, RedirectIsReturnedNotFollowed) {
  auto server = StartServer("");
  ASSERT_TRUE(server);
  // The script needs the port, so a second server answers with the redirect to the first.
  const std::string script = R"({"default": {"status": 307, "body": "moved", "headers": [["Location", ")" +
                             server->Url("/elsewhere") + R"("]]}})";
  auto redirecting = StartServer(script);
  ASSERT_TRUE(redirecting);
  HttpsService service;
  HttpsCompletions done;
  HttpsRequest r = Post(redirecting->Url("/start"));
  r.headers.emplace_back("Authorization", "Bearer sk-never-forwarded");
  service.DataTask(r, done.For(1));
  const auto e = Completed(done, 1);
  ASSERT_TRUE(e.reply.body.has_value()) << e.reply.error.value_or("");
  EXPECT_EQ(e.reply.status, 307);
  EXPECT_EQ(*e.reply.body, "moved");
  // One request here and no event at all on the other server: the redirect was neither followed
  // nor even connected to.
  EXPECT_EQ(redirecting->Requests().size(), 1u);
  EXPECT_TRUE(server->Events().empty()) << "the redirect target was contacted";
}

// A refused TLS peer: an error completion, and the request never reaches the server.
void ExpectTlsRefusal(HttpsServerCert cert, const char* what) {
  auto server = StartServer("", cert);
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  HttpsRequest r = Post(server->Url("/secret"), "{\"body\":\"must not arrive\"}");
  r.headers.emplace_back("Authorization", "Bearer sk-tls-refusal-key");
  service.DataTask(r, done.For(1));
  const auto e = Completed(done, 1);
  ASSERT_TRUE(e.reply.error.has_value()) << what;
  // Error texts may end up in logs, so the bearer key must not appear in one.
  EXPECT_EQ(e.reply.error->find("sk-tls-refusal-key"), std::string::npos);
  std::vector<HttpsServerEvent> events;
  // The completion can arrive before the server has finished with the connection. Counting
  // requests only after every connection is closed keeps a late one from being missed.
  EXPECT_TRUE(server->WaitFor(ConnectionsClosed, std::chrono::seconds(10), &events)) << what;
  EXPECT_EQ(CountEvents(events, "request"), 0) << what;
}

TEST(HttpsServiceTest, CertificateForAnotherHostIsRefused) {
  ExpectTlsRefusal(HttpsServerCert::kWrongHost, "wrong host");
}

TEST(HttpsServiceTest, CertificateFromUntrustedCaIsRefused) {
  ExpectTlsRefusal(HttpsServerCert::kOtherCa, "untrusted CA");
}

TEST(HttpsServiceTest, HttpUrlFailsBeforeAnyConnection) {
  auto server = StartServer("", HttpsServerCert::kTrusted, /*tls=*/false);
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  const std::string url = server->Url("/plain");
  // Makes sure the server really handed out a plain http URL; otherwise the test would pass for
  // some other reason.
  ASSERT_EQ(url.rfind("http://", 0), 0u);
  service.DataTask(Post(url), done.For(1));
  const auto e = Completed(done, 1);
  ASSERT_TRUE(e.reply.error.has_value());
  // The server numbers connections in accept order: the marker must be the first one.
  ASSERT_TRUE(server->TouchTcp());
  std::vector<HttpsServerEvent> events;
  ASSERT_TRUE(server->WaitFor(ConnectionsClosed, std::chrono::seconds(10), &events));
  // The one accepted connection is the marker from TouchTcp. Had the service connected first,
  // there would be two.
  EXPECT_EQ(CountEvents(events, "accepted"), 1);
  EXPECT_EQ(CountEvents(events, "request"), 0);
}

TEST(HttpsServiceTest, SilentServerTimesOut) {
  auto server = StartServer(R"({"default": {"action": "silence"}})");
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  HttpsRequest r = Post(server->Url("/silent"));
  r.timeout = std::chrono::seconds(1);
  service.DataTask(r, done.For(1));
  const auto e = Completed(done, 1);
  ASSERT_TRUE(e.reply.error.has_value());
  // The request did reach the server, so the time-out that fired covers the wait for a reply and
  // not just connecting.
  EXPECT_EQ(server->Requests().size(), 1u);
}

TEST(HttpsServiceTest, ConnectionClosedWithoutReplyIsAnError) {
  auto server = StartServer(R"({"default": {"action": "close"}})");
  ASSERT_TRUE(server);
  HttpsService service;
  HttpsCompletions done;
  service.DataTask(Post(server->Url("/x")), done.For(1));
  EXPECT_TRUE(Completed(done, 1).reply.error.has_value());
}

TEST(HttpsServiceTest, UrlCheck) {
  const std::string good = "https://127.0.0.1:8443/x";
  struct Case {
    // A std::string and not a char pointer, so that a case can hold a NUL. The lengths in the
    // table count it: the URL has 24 characters, 25 with the NUL, and 29 with the four letters
    // after it.
    std::string text;
    bool url;
  } cases[] = {
      {"", false},
      {"https://127.0.0.1:8443/a b", false},  // a space inside
      {"https://exa mple.com/", false},
      {"/v1/credential", false},              // relative
      {"127.0.0.1:8443/x", false},            // no scheme
      {"https://", false},                    // no host
      {"https://:8443/x", false},
      {"https://127.0.0.1:99999/x", false},   // no such port
      {"https://h/\x01", false},
      {std::string("https://127.0.0.1:8443/x\0evil", 29), false},  // a NUL inside
      {std::string("https://127.0.0.1:8443/x\0", 25), false},
      {good, true},
      {"http://127.0.0.1/x", true},           // a URL; the service refuses the scheme itself
      {"https://[::1]:8443/x?q=1", true},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so a failing case with a NUL or \x01 can be read
    // in the message.
    EXPECT_EQ(platform::CheckedUrl(c.text).has_value(), c.url) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(platform::CheckedUrl(good).value_or(""), good);

  // Requests with no URL, a bad method or a header that would split a line never go out.
  HttpsService service;
  HttpsCompletions done;
  HttpsRequest bad_url = Post("not a url");
  // The requests with a well-formed URL aim at loopback port 1. The exact error texts expected
  // below tell a refusal by the service's own checks from a failed connection.
  HttpsRequest bad_method = Post("https://127.0.0.1:1/x");
  bad_method.method = "PO ST";
  HttpsRequest bad_header = Post("https://127.0.0.1:1/x");
  bad_header.headers.emplace_back("X-Injected", "a\r\nHost: evil");
  HttpsRequest bad_name = Post("https://127.0.0.1:1/x");
  bad_name.headers.emplace_back("Bad Name", "v");
  HttpsRequest bad_timeout = Post("https://127.0.0.1:1/x");
  bad_timeout.timeout = std::chrono::milliseconds(0);
  service.DataTask(bad_url, done.For(1));
  service.DataTask(bad_method, done.For(2));
  service.DataTask(bad_header, done.For(3));
  service.DataTask(bad_name, done.For(4));
  service.DataTask(bad_timeout, done.For(5));
  EXPECT_EQ(Completed(done, 1).reply.error.value_or(""), "no URL");
  EXPECT_EQ(Completed(done, 2).reply.error.value_or(""), "invalid HTTP method");
  EXPECT_EQ(Completed(done, 3).reply.error.value_or(""), "invalid header");
  EXPECT_EQ(Completed(done, 4).reply.error.value_or(""), "invalid header");
  EXPECT_EQ(Completed(done, 5).reply.error.value_or(""), "invalid time-out");
}

TEST(HttpsServiceTest, LiveRequestCompletesWhileASilentOneIsPending) {
  auto server = StartServer(R"({"routes": {"/silent": {"action": "silence"}}, "default": {"body": "live"}})");
  ASSERT_TRUE(server);
  HttpsCompletions done;
  {
    // The service lives in an inner scope while done is declared outside it, because destroying
    // the service delivers the silent task's completion into done.
    HttpsService service;
    service.DataTask(Post(server->Url("/silent")), done.For(1));
    // Waits until the silent request is at the server, so that the live one really runs beside a
    // pending exchange.
    ASSERT_TRUE(server->WaitFor([](const auto& ev) { return CountEvents(ev, "request") == 1; },
                                std::chrono::seconds(10)));
    service.DataTask(Post(server->Url("/live")), done.For(2));
    const auto live = Completed(done, 2);
    EXPECT_EQ(live.reply.body.value_or(""), "live");
    EXPECT_FALSE(done.Done(1)) << "the silent request ended early";
  }
  // Destroying the service ended the silent one with an error.
  ASSERT_TRUE(done.Done(1));
  // Done was checked just above without waiting: the completion must have run by the time the
  // destructor returned, not some time later.
  const auto silent = Completed(done, 1);
  EXPECT_TRUE(silent.reply.error.has_value());
}

// Cancel ends a running and a queued task at once, each completion once with the cancel
// error; a live task beside them is untouched; an id that finished is ignored.
TEST(HttpsServiceTest, CancelEndsTheTaskOnceAndLeavesOthers) {
  auto server = StartServer(R"({"routes": {"/live": {"body": "live"}}, "default": {"action": "silence"}})");
  ASSERT_TRUE(server);
  HttpsCompletions done;
  HttpsService service;
  const uint64_t running = service.DataTask(Post(server->Url("/silent")), done.For(1));
  // Makes sure the first task is on the wire before it is cancelled, so this covers the running
  // case and the next block the queued one.
  ASSERT_TRUE(server->WaitFor([](const auto& ev) { return CountEvents(ev, "request") == 1; },
                              std::chrono::seconds(10)));
  service.Cancel(running);
  const auto cancelled = Completed(done, 1);
  ASSERT_TRUE(cancelled.reply.error.has_value());
  EXPECT_EQ(*cancelled.reply.error, platform::kHttpsCancelled);
  // Handed over and cancelled before the thread took it.
  const uint64_t queued = service.DataTask(Post(server->Url("/silent2")), done.For(2));
  // If the thread has already taken the task, the outcome is the same, since this path gets no
  // reply and only the cancel can end it.
  service.Cancel(queued);
  const auto early = Completed(done, 2);
  ASSERT_TRUE(early.reply.error.has_value());
  EXPECT_EQ(*early.reply.error, platform::kHttpsCancelled);
  const uint64_t live = service.DataTask(Post(server->Url("/live")), done.For(3));
  EXPECT_EQ(Completed(done, 3).reply.body.value_or(""), "live");
  service.Cancel(live);     // finished: nothing happens
  service.Cancel(running);  // twice: nothing happens
  service.Cancel(0);
  const uint64_t after = service.DataTask(Post(server->Url("/live")), done.For(4));
  // Were an id used again straight away, a late Cancel meant for the finished task would end the
  // new one.
  EXPECT_NE(after, live);
  EXPECT_EQ(Completed(done, 4).reply.body.value_or(""), "live");
  // Counted again at the end, after the repeated cancels and one more task, to catch a completion
  // that ran a second time.
  EXPECT_EQ(done.Get(1).calls, 1);
  EXPECT_EQ(done.Get(2).calls, 1);
  EXPECT_EQ(done.Get(3).calls, 1);
}

TEST(HttpsServiceTest, DestroyEndsEveryPendingTaskOnceAndJoins) {
  auto server = StartServer(R"({"default": {"action": "silence"}})");
  ASSERT_TRUE(server);
  HttpsCompletions done;
  constexpr int kTasks = 6;
  {
    HttpsService service;
    for (int i = 0; i < kTasks; ++i) service.DataTask(Post(server->Url("/s" + std::to_string(i))), done.For(i));
    // Ids 0 to 5 must all have reached the server before ids 6 to 11 are added, so the destructor
    // meets both started tasks and fresh ones.
    ASSERT_TRUE(server->WaitFor([](const auto& ev) { return CountEvents(ev, "request") == kTasks; },
                                std::chrono::seconds(10)));
    // And some that have not been started by the thread yet.
    for (int i = kTasks; i < 2 * kTasks; ++i) service.DataTask(Post(server->Url("/late")), done.For(i));
  }
  for (int i = 0; i < 2 * kTasks; ++i) {
    // Checked without a wait: all twelve completions must have run before the destructor returned.
    ASSERT_TRUE(done.Done(i)) << i;
    const auto e = Completed(done, i);
    EXPECT_TRUE(e.reply.error.has_value()) << i;
  }
}

TEST(HttpsServiceTest, CompletionMayStartATaskAndDestroyTheService) {
  auto server = StartServer(R"({"default": {"body": "pong"}})");
  ASSERT_TRUE(server);
  HttpsCompletions done;
  auto service = std::make_unique<HttpsService>();
  // raw stays valid when the unique_ptr is moved below, because moving the pointer does not move
  // the service.
  HttpsService* raw = service.get();
  const std::string url = server->Url("/again");
  auto second = done.For(2);
  // The second task is started from inside the first one's completion, on the service's own
  // thread, so DataTask must not wait for that thread.
  raw->DataTask(Post(url), [raw, url, second, first = done.For(1)](platform::HttpsReply reply) {
    first(std::move(reply));
    raw->DataTask(Post(url), second);
  });
  Completed(done, 1);
  const auto again = Completed(done, 2);
  EXPECT_EQ(again.reply.body.value_or(""), "pong");
  // A completion destroys the service from its own thread.
  std::unique_ptr<HttpsService> owner = std::move(service);
  HttpsCompletions last;
  // The owner sits on the heap behind a plain pointer so that the lambda stays copyable; a
  // captured unique_ptr would make it move-only.
  auto* holder = new std::unique_ptr<HttpsService>(std::move(owner));
  std::atomic<long> service_tid{0};
  // The order matters: the thread id is stored before report runs, so it is set once Completed
  // sees the reply. report belongs to this lambda and is called after the service is gone, so the
  // service must keep a running completion alive through its own destruction.
  raw->DataTask(Post(url), [holder, &service_tid, report = last.For(3)](platform::HttpsReply reply) {
    service_tid = testing_support::CurrentThreadId();
    holder->reset();  // returns at once; the thread is joined after this completion
    delete holder;
    report(std::move(reply));
  });
  const auto e = Completed(last, 3);
  EXPECT_EQ(e.reply.body.value_or(""), "pong");
  // The thread still cleans up after its last completion and must end by itself.
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return !testing_support::ThreadRunning(service_tid); }));
}

TEST(HttpsServiceTest, SharedServiceIsOneInstance) {
  EXPECT_EQ(&HttpsService::Shared(), &HttpsService::Shared());
}

}  // namespace
