/*
 * Tests Socket over a local socket pair, the error reporting of SocketFuncs, the narrowing of wide
 * strings, and the host name cache behind InetAddress. In the socket tests Pair gives one end to
 * the Socket and the test plays the remote side with the other. The name cache is static and
 * outlives a single test, so tests clear it before they rely on its content.
 */
#include "speech_client/transport/Socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "convsdk/utils/exception_with_string.h"
#include "speech_client/transport/ErrorHandleUtility.h"
#include "speech_client/transport/InetAddress.h"
#include "speech_client/transport/SocketFuncs.h"

namespace {

using transport::InetAddress;
using transport::Socket;

// The Socket takes over one descriptor; client_fd only remembers its number, so that a test can
// probe it after the close. The other end, peer, belongs to Pair, and a test that closes it must
// set it to -1.
struct Pair {
  std::unique_ptr<Socket> socket;
  int peer = -1;
  int client_fd = -1;
  explicit Pair(int recv_ms) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    client_fd = sv[0];
    peer = sv[1];
    socket.reset(new Socket(util::SocketHandle(sv[0]), recv_ms));
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
};

TEST(SocketTest, ShutdownTwiceClosesOnce) {
  Pair p(1000);
  EXPECT_TRUE(p.socket->CheckSockfdValid());
  p.socket->Shutdown();
  EXPECT_FALSE(p.socket->CheckSockfdValid());
  // fcntl fails on a number that is not open, which proves that Shutdown really closed the
  // descriptor.
  EXPECT_EQ(::fcntl(p.client_fd, F_GETFD), -1);
  // Reuse the number: a second Shutdown must not close the new descriptor.
  int again = ::dup(p.peer);
  // dup takes the lowest free number, normally the one just released, so a second close of the old
  // number would hit this new descriptor.
  p.socket->Shutdown();
  EXPECT_NE(::fcntl(again, F_GETFD), -1);
  ::close(again);
}

TEST(SocketTest, ReceiveFromClosedPeerThrows) {
  Pair p(5000);
  ::close(p.peer);
  // Keeps the destructor from closing the same number a second time.
  p.peer = -1;
  unsigned char buf[8];
  try {
    p.socket->Recv(buf, sizeof(buf));
    ADD_FAILURE() << "no exception";
  } catch (const util::ExceptionWithString& e) {
    EXPECT_STREQ(e.what(), "Socket has been closed gracefully!");
  }
}

TEST(SocketTest, ReceiveReturnsDataTimeoutAndInterrupt) {
  Pair p(200);
  unsigned char buf[8];
  // Nothing has been written yet, so the 200 ms given to Pair run out; a timeout is a return
  // value, while a closed peer is an exception.
  EXPECT_EQ(p.socket->Recv(buf, sizeof(buf)), Socket::kTimedOut);
  ASSERT_EQ(::write(p.peer, "abc", 3), 3);
  EXPECT_EQ(p.socket->Recv(buf, sizeof(buf)), 3);
  // A waiting reader is ended by Interrupt(), whatever its timeout.
  auto r = std::async(std::launch::async, [&] { return p.socket->RecvFor(buf, sizeof(buf), 600000); });
  // This may run before the other thread has begun to wait, so an interrupt has to hold for a
  // receive that starts after it.
  p.socket->Interrupt();
  // 30 s is far below the reader's own 600 s, so a reader that is ready by now was ended by the
  // interrupt.
  ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(r.get(), Socket::kInterrupted);
}

TEST(SocketTest, SendAfterShutdownFails) {
  Pair p(1000);
  const unsigned char data[] = {1, 2, 3};
  EXPECT_EQ(p.socket->Send(data, 3), 3);
  p.socket->Shutdown();
  EXPECT_EQ(p.socket->Send(data, 3), -1);
  EXPECT_EQ(p.socket->Send(nullptr, 3), -1);
}

TEST(SocketTest, CheckSocketReturnThrowsForMinusOne) {
  Pair p(1000);
  EXPECT_EQ(p.socket->CheckSocketReturn(5, 0), 5);
  errno = ECONNRESET;
  try {
    p.socket->CheckSocketReturn(-1, ECONNRESET);
    ADD_FAILURE();
  } catch (const util::ExceptionWithString& e) {
    // rfind with position 0 matches only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(e.what()).rfind("Socket encounter error: ", 0), 0u);
    EXPECT_NE(std::string(e.what()).find("error=>"), std::string::npos);
  }
}

// Descriptor -1 makes every call fail. The throwing forms must carry exactly the listed text and
// the code 0, not the errno of the failed call.
TEST(SocketFuncsTest, ThrowingFormsUseCodeZero) {
  unsigned value = 0;
  char buf[4];
  unsigned len = sizeof(buf);
  struct Case {
    const char* text;
    std::function<void()> call;
  } cases[] = {
      {"SOCKET_ERROR != setsockopt(sockfd, level, optName, (char *)&optVal, sizeof(optVal))",
       [] { transport::SocketFuncs::SetSocketOption(-1, SOL_SOCKET, SO_KEEPALIVE, 1); }},
      {"SOCKET_ERROR != getsockopt(sockfd, level, optName, (char *)optVal, &optLen)",
       [&] { transport::SocketFuncs::GetSocketOption(-1, SOL_SOCKET, SO_KEEPALIVE, &value); }},
      {"SOCKET_ERROR != getsockopt(sockfd, level, optName, optVal, optLen)",
       [&] { transport::SocketFuncs::GetSocketOption(-1, SOL_SOCKET, SO_KEEPALIVE, buf, &len); }},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const util::ExceptionWithString& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.getErrorcode(), 0);
    }
  }
  // The buffer form only logs.
  int one = 1;
  EXPECT_EQ(transport::SocketFuncs::SetSocketOption(-1, SOL_SOCKET, SO_KEEPALIVE,
                                                    reinterpret_cast<const char*>(&one), sizeof(one)),
            -1);
}

TEST(SocketFuncsTest, WideToNarrow) {
  EXPECT_EQ(util::wstr2str(L""), "");
  EXPECT_EQ(util::wstr2str(L"abc"), "abc");
  // Only the low byte of a wide character is kept: 0x141 becomes 0x41.
  EXPECT_EQ(util::wstr2str(std::wstring(1, static_cast<wchar_t>(0x141))), std::string(1, '\x41'));
}

// An entry with an empty host or an empty address is not stored, and a later address for the same
// host replaces the earlier one.
TEST(NameCacheTest, PutLookupClear) {
  InetAddress::ClearDnsCache();
  InetAddress::DnsCachePut("a.test", "");
  InetAddress::DnsCachePut("", "1.2.3.4");
  EXPECT_EQ(InetAddress::DnsCacheSize(), 0u);
  InetAddress::DnsCachePut("a.test", "1.2.3.4");
  InetAddress::DnsCachePut("a.test", "5.6.7.8");
  std::string ip;
  EXPECT_TRUE(InetAddress::DnsCacheLookup("a.test", ip));
  EXPECT_EQ(ip, "5.6.7.8");
  InetAddress::ClearDnsCache();
  EXPECT_FALSE(InetAddress::DnsCacheLookup("a.test", ip));
}

TEST(NameCacheTest, CachedHostSkipsResolver) {
  InetAddress::ClearDnsCache();
  // No resolver knows this name; only the cache can answer.
  InetAddress::DnsCachePut("cached-only.invalid", "10.1.2.3");
  std::string ip, error = "untouched";
  EXPECT_TRUE(InetAddress::GetInetAddressByHostname("cached-only.invalid", ip, 1000, error));
  EXPECT_EQ(ip, "10.1.2.3");
  EXPECT_EQ(error, "untouched");
}

// One failed lookup drops the whole cache, including the entry of a different host. The name ends
// in .invalid, a domain reserved so that it never resolves.
TEST(NameCacheTest, FailedLookupEmptiesCache) {
  InetAddress::ClearDnsCache();
  InetAddress::DnsCachePut("x.test", "1.1.1.1");
  std::string ip, error;
  EXPECT_FALSE(InetAddress::GetInetAddressByHostname("no-such-host.invalid", ip, 1000, error));
  EXPECT_EQ(error.rfind("gethostbyname fail error_no=", 0), 0u) << error;
  EXPECT_NE(error.find(" hostname=no-such-host.invalid"), std::string::npos);
  EXPECT_EQ(InetAddress::DnsCacheSize(), 0u);
}

TEST(NameCacheTest, EmptyHostAndRealLookup) {
  std::string ip, error = "keep";
  // An empty host name fails without touching the error text, so a caller cannot count on a
  // message after every failure.
  EXPECT_FALSE(InetAddress::GetInetAddressByHostname("", ip, 1000, error));
  EXPECT_EQ(error, "keep");
  InetAddress::ClearDnsCache();
  EXPECT_TRUE(InetAddress::GetInetAddressByHostname("localhost", ip, 1000, error));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(InetAddress::DnsCacheSize(), 1u);
}

TEST(InetAddressTest, Pton) {
  InetAddress a("127.0.0.1", 8080);
  EXPECT_TRUE(a.pton("127.0.0.1"));
  EXPECT_EQ(ntohs(a.getAddr().sin_port), 8080);
  EXPECT_EQ(a.getAddr().sin_family, AF_INET);
  // Only a complete dotted IPv4 address is accepted: no host names, no short forms, no part above
  // 255 and no IPv6.
  for (const char* bad : {"localhost", "", "1.2.3", "256.1.1.1", "::1"}) EXPECT_FALSE(a.pton(bad)) << bad;
}

}  // namespace
