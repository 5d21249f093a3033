/*
 * Feeds hand-built byte streams to the token, vector and matrix readers, then checks the parsed
 * values, where the stream is left and what was logged. Two helpers encode integers and floats in
 * the binary layout, and a log capture lives through each test. Most malformed input here is
 * logged and survived; a broken number raises an exception instead.
 */
#include "common/engine_core/am/ynn_kaldi_utility.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/cerr_capture.h"
#include "support/runtime_log_capture.h"

namespace {

namespace utility = quor::kaldi::utility;
using quor::ynnFloatRuntimeMatrix;
using testing_support::RuntimeLogCapture;

// Binary integer: a width byte of 4, then the four raw bytes in host order, so 3 on a
// little-endian machine is 04 03 00 00 00.
std::string KaldiInt(int32_t v) {
  return "\x04" + std::string(reinterpret_cast<const char*>(&v), 4);
}

// Raw four-byte floats with no count in front; the caller must put a KaldiInt size before them.
std::string Floats(std::initializer_list<float> values) {
  std::string s;
  for (float v : values) s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

// A stream that cannot seek, as a pipe is.
class UnseekableBuf : public std::stringbuf {
 public:
  explicit UnseekableBuf(const std::string& s) : std::stringbuf(s, std::ios::in) {}

 protected:
  // Answering -1 makes tellg and seekg fail, so a reader cannot measure what is left.
  pos_type seekoff(off_type, std::ios::seekdir, std::ios::openmode) override { return -1; }
  pos_type seekpos(pos_type, std::ios::openmode) override { return -1; }
};

TEST(KaldiTokenUtility, ReadTokenTakesOneTokenAndOneCharacter) {
  RuntimeLogCapture log;
  std::istringstream is("<Nnet> <AffineTransform>");
  std::string token;
  utility::ReadToken(is, true, &token);
  EXPECT_EQ(token, "<Nnet>");
  EXPECT_EQ(is.peek(), '<');
  std::istringstream text("  \n <A>\tB");
  utility::ReadToken(text, false, &token);
  EXPECT_EQ(token, "<A>");
  EXPECT_EQ(text.peek(), 'B');
  EXPECT_TRUE(log.Lines().empty());

  std::istringstream last("END");
  utility::ReadToken(last, true, &token);
  EXPECT_EQ(token, "END");
  EXPECT_TRUE(log.Contains("ReadToken, expected space after token, saw instead end of stream"));

  // A failed read leaves the caller's string untouched, so a stale token can outlive the error.
  token = "previous";
  std::istringstream empty("");
  utility::ReadToken(empty, true, &token);
  EXPECT_EQ(token, "previous");
  EXPECT_TRUE(log.Contains("ReadToken, failed to read token at file position"));
}

TEST(KaldiTokenUtility, ExpectTokenLogsAndGoesOn) {
  RuntimeLogCapture log;
  std::istringstream is("<A> <B> ");
  utility::ExpectToken(is, true, "<A>");
  EXPECT_TRUE(log.Lines().empty());
  utility::ExpectToken(is, true, "<C>");
  EXPECT_TRUE(log.Contains("Expected token \"<C>\", got instead \"<B>\"."));
  // A mismatched token is consumed too: <A> and <B> with their spaces take 4 bytes each, hence
  // position 8.
  utility::ExpectToken(is, true, "<D>");
  EXPECT_TRUE(log.Contains("Failed to read token [started at file position 8], expected <D>"));
}

TEST(KaldiTokenUtility, ExpectOneOrTwoTokens) {
  RuntimeLogCapture log;
  std::istringstream both("<PnormComponent> <InputDim> 7");
  utility::ExpectOneOrTwoTokens(both, true, "<PnormComponent>", "<InputDim>");
  EXPECT_EQ(both.peek(), '7');
  // The first token is optional; when the second comes at once, reading another would swallow the
  // 7.
  std::istringstream second("<InputDim> 7");
  utility::ExpectOneOrTwoTokens(second, true, "<PnormComponent>", "<InputDim>");
  EXPECT_EQ(second.peek(), '7');
  EXPECT_TRUE(log.Lines().empty());
  std::istringstream other("<OutputDim> 7");
  utility::ExpectOneOrTwoTokens(other, true, "<PnormComponent>", "<InputDim>");
  EXPECT_TRUE(log.Contains("Expecting token <PnormComponent> or <InputDim> but got <OutputDim>"));
}

TEST(KaldiTokenUtility, ReadVectorAndItsFailures) {
  RuntimeLogCapture log;
  std::istringstream good("FV " + KaldiInt(3) + Floats({1.5f, -2.0f, 0.25f}) + "tail");
  ynnFloatRuntimeMatrix v;
  utility::ReadVector(good, &v);
  ASSERT_EQ(v.num_rows_, 3u);
  EXPECT_EQ(v.num_cols_, 1u);
  EXPECT_EQ(v(1, 0), -2.0f);
  EXPECT_EQ(good.peek(), 't');
  EXPECT_TRUE(log.Lines().empty());

  // Another kind is reported and then read as if it were FV.
  std::istringstream dv("DV " + KaldiInt(1) + Floats({4.0f}));
  utility::ReadVector(dv, &v);
  EXPECT_TRUE(log.Contains("Only uncompressed vector supported"));
  EXPECT_TRUE(log.Contains(": Expected token FV, got DV"));
  EXPECT_EQ(v(0, 0), 4.0f);

  // Only one float follows, so 1000000 elements cannot fit. Either size leaves the result with no
  // rows.
  for (int32_t n : {-1, 1000000}) {
    log.Clear();
    std::istringstream bad("FV " + KaldiInt(n) + Floats({1.0f}));
    utility::ReadVector(bad, &v);
    EXPECT_TRUE(log.Contains("is negative or larger than the stream")) << n;
    EXPECT_EQ(v.num_rows_, 0u);
  }
  // A stream that cannot tell its length: only what arrives is kept.
  UnseekableBuf buf("FV " + KaldiInt(1 << 30) + Floats({7.0f, 8.0f}));
  // The claimed 2^30 floats would take 4 GiB, but with no length to compare against, reading goes
  // ahead and stops after the two floats present.
  std::istream pipe(&buf);
  utility::ReadVector(pipe, &v);
  EXPECT_TRUE(log.Contains("truncated stream? (size = 1073741824)"));
  ASSERT_EQ(v.num_rows_, 2u);
  EXPECT_EQ(v(1, 0), 8.0f);

  // The Kaldi number readers' errors pass through.
  testing_support::CerrCapture quiet;
  std::istringstream broken("FV \x07" + std::string(4, '\0'));
  EXPECT_THROW(utility::ReadVector(broken, &v), std::runtime_error);
}

TEST(KaldiTokenUtility, ReadMatrixTurnsKaldiRowsIntoColumns) {
  RuntimeLogCapture log;
  // Two stored rows of three become two columns of three: value 4, the first of the second row,
  // lands at m(0, 1).
  std::istringstream is("FM " + KaldiInt(2) + KaldiInt(3) + Floats({1, 2, 3, 4, 5, 6}));
  ynnFloatRuntimeMatrix m;
  utility::ReadMatrix(is, &m);
  ASSERT_EQ(m.num_rows_, 3u);
  ASSERT_EQ(m.num_cols_, 2u);
  EXPECT_EQ(m(0, 0), 1.0f);
  EXPECT_EQ(m(2, 0), 3.0f);
  EXPECT_EQ(m(0, 1), 4.0f);
  EXPECT_EQ(m(2, 1), 6.0f);
  EXPECT_TRUE(log.Lines().empty());
  // The header promises 2 * 3 floats, 24 bytes, but only 8 bytes follow, so the earlier 3x2 result
  // is emptied.
  std::istringstream shortened("FM " + KaldiInt(2) + KaldiInt(3) + Floats({1, 2}));
  utility::ReadMatrix(shortened, &m);
  EXPECT_TRUE(log.Contains("is negative or larger than the stream"));
  EXPECT_EQ(m.num_rows_, 0u);
}

}  // namespace
