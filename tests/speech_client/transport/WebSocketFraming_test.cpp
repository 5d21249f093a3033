/*
 * Checks the frame codec and the message assembler on bytes in memory, without a socket or thread.
 * Client frames are encoded with a fixed key and taken apart again by the decoder. For the other
 * direction, ServerFrame builds bytes without using the encoder, MemorySource hands them to
 * ReadOneWsFrame, and RunFrames feeds the results to one WsMessageAssembler. That assembler keeps
 * the unfinished message between frames, so the order of frames in a test matters.
 */
#include "speech_client/transport/WebSocketFraming.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

using transport::WsMessageAssembler;

// Four different bytes, so a payload masked from the wrong key position comes out wrong.
const uint8_t kKey[4] = {0x12, 0x34, 0x56, 0x78};

// A server frame (unmasked unless a key is given), for feeding the reader.
std::vector<uint8_t> ServerFrame(int opcode, bool fin, const std::vector<uint8_t>& payload,
                                 const uint8_t* key = nullptr, int force_len_code = -1) {
  std::vector<uint8_t> f;
  f.push_back(static_cast<uint8_t>((fin ? 0x80 : 0) | opcode));
  const uint64_t n = payload.size();
  const uint8_t mask_bit = key ? 0x80 : 0;
  // Without force_len_code the shortest length form is used. 0, 126 or 127 forces the 7-bit,
  // 16-bit or 64-bit form whatever the size, so a test can build a length longer than it needs to
  // be.
  if ((n <= 125 && force_len_code < 0) || force_len_code == 0) {
    f.push_back(mask_bit | static_cast<uint8_t>(n));
  } else if ((n <= 0xffff && force_len_code < 0) || force_len_code == 126) {
    f.push_back(mask_bit | 126);
    // High byte first: 300 is 0x012c and goes out as 0x01, 0x2c.
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(n >> (8 * i)));
  }
  std::vector<uint8_t> body = payload;
  if (key) {
    // The key travels in the clear ahead of the body, which is masked with it.
    f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
  }
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Reads from a byte vector; -1 at its end.
struct MemorySource {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  int operator()(uint8_t* dst, size_t len) {
    // A short read takes nothing: pos stays where it was and dst is untouched. Otherwise the whole
    // request is met and the result is 0, so there are no partial reads.
    if (bytes.size() - pos < len) return -1;
    std::memcpy(dst, bytes.data() + pos, len);
    pos += len;
    return 0;
  }
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One payload size with the full header it needs, key included, and the 7-bit code expected in the
// second byte.
struct HeaderCase {
  size_t payload;
  size_t header;
  uint8_t len_code;
};

TEST(WebSocketFramingTest, ClientHeaderSizesAndLengthCodes) {
  // Sizes on both sides of the limits. 125 needs 2 + 4 bytes of header, 126 adds a 16-bit length
  // for 8, and 65536 a 64-bit one for 14.
  const HeaderCase cases[] = {{0, 6, 0},        {1, 6, 1},          {125, 6, 125},
                              {126, 8, 126},    {65535, 8, 126},    {65536, 14, 127},
                              {1 << 20, 14, 127}};
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.payload, 0xab);
    auto frame = transport::EncodeClientFrame(2, payload.data(), payload.size(),
                                              transport::kWsMessageWhole, kKey);
    ASSERT_EQ(frame.size(), c.header + c.payload) << c.payload;
    EXPECT_EQ(transport::ClientHeaderSize(c.payload), c.header);
    EXPECT_EQ(frame[0], 0x82);
    EXPECT_EQ(frame[1], 0x80 | c.len_code);
    // The key is the last four bytes of the header, directly before the payload.
    EXPECT_EQ(0, std::memcmp(frame.data() + c.header - 4, kKey, 4));
    // Unmasking gives the payload back, and the decoder reads the same length.
    util::wsheader_type h;
    // Decoding takes two steps: the first finds the header's size, and the second, which also gets
    // the number of bytes at hand, yields the payload length.
    transport::DecodeHeaderSize(frame.data(), &h);
    ASSERT_EQ(h.headerSize, c.header);
    ASSERT_TRUE(transport::DecodeHeaderBody(frame.data(), frame.size(), &h));
    EXPECT_EQ(h.payloadLength, c.payload);
    EXPECT_TRUE(h.masked);
    std::vector<uint8_t> body(frame.begin() + c.header, frame.end());
    transport::ApplyWsMask(body.data(), body.size(), h.maskingKey);
    EXPECT_EQ(body, payload);
  }
}

// The role overrides the opcode passed in: with opcode 1, middle and last frames still go out as
// continuations with opcode 0. 0x80 is thus fin alone, and 0x01 a text frame that is not finished.
TEST(WebSocketFramingTest, RoleSetsFinAndOpcode) {
  struct Case {
    transport::WsMessageType role;
    uint8_t byte0;
  } cases[] = {{transport::kWsMessageWhole, 0x81},
               {transport::kWsMessageFirst, 0x01},
               {transport::kWsMessageMiddle, 0x00},
               {transport::kWsMessageLast, 0x80}};
  for (const auto& c : cases) {
    auto f = transport::EncodeClientFrame(1, reinterpret_cast<const uint8_t*>("ab"), 2, c.role, kKey);
    EXPECT_EQ(f[0], c.byte0) << c.role;
  }
}

TEST(WebSocketFramingTest, PingIsSixBytes) {
  // A null payload is accepted when the length is 0.
  auto f = transport::EncodeClientFrame(9, nullptr, 0, transport::kWsMessageWhole, kKey);
  ASSERT_EQ(f.size(), 6u);
  EXPECT_EQ(f[0], 0x89);
  EXPECT_EQ(f[1], 0x80);
}

TEST(WebSocketFramingTest, MaskMatchesBytewiseXorAtEveryOffset) {
  std::mt19937 rng(1234);
  // Lengths below, at and above the key size, and larger ones. 12801 leaves a single byte over
  // after whole groups of four, where a faster loop would need its own tail handling.
  for (size_t len : {0u, 1u, 3u, 4u, 5u, 63u, 640u, 12801u}) {
    for (size_t offset = 0; offset < 4; ++offset) {
      std::vector<uint8_t> data(len);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> expect = data;
      for (size_t i = 0; i < len; ++i) expect[i] ^= kKey[(offset + i) % 4];
      // The offset says where in the key to begin: with 3, the first byte is combined with 0x78
      // and the next with 0x12.
      transport::ApplyWsMask(data.data(), data.size(), kKey, offset);
      EXPECT_EQ(data, expect) << len << "/" << offset;
    }
  }
}

// The frame reader simply unmasks. Refusing a masked server frame is left to the connection above
// it.
TEST(WebSocketFramingTest, ReaderUnmasksMaskedServerPayload) {
  MemorySource src{ServerFrame(1, true, Bytes("hello"), kKey)};
  util::wsheader_type h;
  std::vector<uint8_t> payload;
  // std::ref lets the reader advance this src; with a copy, pos would still be 0 in the check
  // below.
  ASSERT_EQ(transport::ReadOneWsFrame(std::ref(src), &h, &payload), 0);
  EXPECT_EQ(payload, Bytes("hello"));
  EXPECT_EQ(src.pos, src.bytes.size());
}

TEST(WebSocketFramingTest, ReaderConsumesExactlyOneFrame) {
  auto a = ServerFrame(2, true, std::vector<uint8_t>(300, 7));
  auto b = ServerFrame(1, true, Bytes("x"));
  MemorySource src;
  src.bytes = a;
  src.bytes.insert(src.bytes.end(), b.begin(), b.end());
  util::wsheader_type h;
  std::vector<uint8_t> payload;
  ASSERT_EQ(transport::ReadOneWsFrame(std::ref(src), &h, &payload), 0);
  // The first frame takes 2 + 2 + 300 = 304 bytes, and reading must stop there so that the next
  // call starts on a header.
  EXPECT_EQ(src.pos, a.size());
  EXPECT_EQ(payload.size(), 300u);
}

TEST(WebSocketFramingTest, ReaderRefusesOversizedAndBrokenControlFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> huge = {0x82, 127, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::vector<uint8_t> over_cap = {0x82, 127, 0, 0, 0, 0, 0x04, 0, 0, 1};  // 64 MiB + 1
  // A control frame may carry at most 125 bytes, so this is one too many.
  std::vector<uint8_t> long_ping = ServerFrame(9, true, std::vector<uint8_t>(126, 1));
  std::vector<uint8_t> fragmented_close = ServerFrame(8, false, {3, 0xe8});
  // A close code takes two bytes, so a body is either empty or at least two long.
  std::vector<uint8_t> one_byte_close = ServerFrame(8, true, {3});
  const Case cases[] = {{"huge", huge}, {"over cap", over_cap}, {"long ping", long_ping},
                        {"fragmented close", fragmented_close},
                        {"close with a 1-byte body", one_byte_close}};
  for (const auto& c : cases) {
    MemorySource src{c.bytes};
    util::wsheader_type h;
    std::vector<uint8_t> payload;
    // A bad frame has its own result, distinct from the -1 that a source gives when it runs dry.
    EXPECT_EQ(transport::ReadOneWsFrame(std::ref(src), &h, &payload), transport::kWsBadFrame) << c.name;
    EXPECT_TRUE(payload.empty()) << c.name;
  }
}

TEST(WebSocketFramingTest, ReaderPassesTruncationThrough) {
  auto f = ServerFrame(1, true, Bytes("hello world"));
  // The frame is 13 bytes, so the cuts run from 0 to 12 and fall in the header as well as in the
  // payload.
  for (size_t cut = 0; cut < f.size(); ++cut) {
    MemorySource src{std::vector<uint8_t>(f.begin(), f.begin() + cut)};
    util::wsheader_type h;
    std::vector<uint8_t> payload;
    EXPECT_EQ(transport::ReadOneWsFrame(std::ref(src), &h, &payload), -1) << cut;
  }
}

// Runs a byte stream through reader and assembler, collecting what would be reported.
std::vector<std::pair<WsMessageAssembler::Action, util::WebsocketFrame>> RunFrames(
    const std::vector<std::vector<uint8_t>>& frames) {
  MemorySource src;
  for (const auto& f : frames) src.bytes.insert(src.bytes.end(), f.begin(), f.end());
  // Lives outside the loop, since it carries a message from one fragment to the next.
  WsMessageAssembler asm_;
  std::vector<std::pair<WsMessageAssembler::Action, util::WebsocketFrame>> out;
  for (;;) {
    util::wsheader_type h;
    std::vector<uint8_t> payload;
    // The end of the bytes and a refused frame both end the run, so callers check how many results
    // came back.
    if (transport::ReadOneWsFrame(std::ref(src), &h, &payload) != 0) break;
    util::WebsocketFrame rec;
    auto a = asm_.Apply(h, std::move(payload), &rec);
    // kNone means a fragment was stored and there is nothing to report yet.
    if (a != WsMessageAssembler::Action::kNone) out.emplace_back(a, rec);
  }
  return out;
}

TEST(WebSocketFramingTest, FragmentsJoinAcrossPingAndPong) {
  auto out = RunFrames({ServerFrame(1, false, Bytes("he")), ServerFrame(9, true, Bytes("p1")),
                  ServerFrame(0, false, Bytes("ll")), ServerFrame(10, true, {}),
                  ServerFrame(0, true, Bytes("o"))});
  // Five frames give three results: the first two fragments are stored silently, and the last one
  // releases the joined text.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].first, WsMessageAssembler::Action::kPing);
  EXPECT_EQ(out[0].second.data, Bytes("p1"));
  EXPECT_EQ(out[1].first, WsMessageAssembler::Action::kPong);
  EXPECT_EQ(out[2].first, WsMessageAssembler::Action::kMessage);
  EXPECT_EQ(out[2].second.type, 1);
  EXPECT_EQ(out[2].second.data, Bytes("hello"));
}

// The assembler reports the Close without dropping the fragment it holds, and the final fragment
// still completes the message. Stopping after a Close is up to the caller.
TEST(WebSocketFramingTest, CloseBetweenFragmentsLeavesMessageAlone) {
  auto out = RunFrames({ServerFrame(2, false, {1}), ServerFrame(8, true, {0x03, 0xe8}),
                  ServerFrame(0, true, {2})});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, WsMessageAssembler::Action::kClose);
  EXPECT_EQ(out[0].second.closeCode, 1000);
  EXPECT_TRUE(out[0].second.data.empty());
  EXPECT_EQ(out[1].second.type, 2);
  EXPECT_EQ(out[1].second.data, (std::vector<uint8_t>{1, 2}));
}

// The first two bytes are the code, high byte first: 0x0f 0xa0 is 15 * 256 + 160 = 4000. An empty
// body is reported as 1005, the code that stands for "none given".
TEST(WebSocketFramingTest, CloseFrameShapes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int code;
    std::string reason;
  };
  const Case cases[] = {
      {"code and reason", ServerFrame(8, true, {0x03, 0xe8, 'b', 'y', 'e'}), 1000, "bye"},
      {"code only", ServerFrame(8, true, {0x03, 0xe9}), 1001, ""},
      {"empty", ServerFrame(8, true, {}), 1005, ""},
      {"masked", ServerFrame(8, true, {0x0f, 0xa0, 'x'}, kKey), 4000, "x"},
  };
  for (const auto& c : cases) {
    auto out = RunFrames({c.frame});
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].first, WsMessageAssembler::Action::kClose) << c.name;
    EXPECT_EQ(out[0].second.type, 8) << c.name;
    EXPECT_EQ(out[0].second.closeCode, c.code) << c.name;
    EXPECT_EQ(std::string(out[0].second.data.begin(), out[0].second.data.end()), c.reason) << c.name;
  }
}

// A continuation with no message open, and opcodes 3 and 11, are reported as ignored and not as
// errors. They leave no state behind, so the text that follows arrives intact.
TEST(WebSocketFramingTest, StrayContinuationAndReservedOpcodesAreIgnored) {
  auto out = RunFrames({ServerFrame(0, true, Bytes("x")), ServerFrame(3, true, Bytes("y")),
                  ServerFrame(11, true, {}), ServerFrame(1, true, Bytes("ok"))});
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i].first, WsMessageAssembler::Action::kIgnored) << i;
  EXPECT_EQ(out[3].first, WsMessageAssembler::Action::kMessage);
  EXPECT_EQ(out[3].second.data, Bytes("ok"));
}

TEST(WebSocketFramingTest, NewDataFrameReplacesUnfinishedMessage) {
  auto out = RunFrames({ServerFrame(1, false, Bytes("lost")), ServerFrame(2, true, Bytes("kept"))});
  // The unfinished text vanishes without a result of its own; the new binary message is the one
  // thing reported.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].second.type, 2);
  EXPECT_EQ(out[0].second.data, Bytes("kept"));
}

TEST(WebSocketFramingTest, EmptyMessagesAndLengthForms) {
  // The second frame spells a length of 5 in the 64-bit form. The reader accepts it and does not
  // insist on the shortest form.
  auto out = RunFrames({ServerFrame(1, true, {}), ServerFrame(2, true, std::vector<uint8_t>(5, 1), nullptr, 127)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].second.data.empty());
  EXPECT_EQ(out[0].second.type, 1);
  EXPECT_EQ(out[1].second.data.size(), 5u);
}

// The cap covers the joined message and not just single frames. A first fragment of exactly the
// limit is stored, and one more byte is a protocol error that also discards what was gathered.
// Apply is called directly, with only opcode and fin set in the header.
TEST(WebSocketFramingTest, AssembledMessageIsCapped) {
  WsMessageAssembler a;
  util::wsheader_type first;
  first.opcode = util::wsheader_type::BINARY_FRAME;
  first.fin = false;
  util::WebsocketFrame out;
  EXPECT_EQ(a.Apply(first, std::vector<uint8_t>(transport::kMaxWsPayloadBytes), &out),
            WsMessageAssembler::Action::kNone);
  util::wsheader_type cont;
  cont.opcode = util::wsheader_type::CONTINUATION;
  cont.fin = true;
  EXPECT_EQ(a.Apply(cont, std::vector<uint8_t>(1), &out), WsMessageAssembler::Action::kProtocolError);
  EXPECT_FALSE(a.InMessage());
}

}  // namespace
