// The per-pdf threshold1 table of custom keywords, read by itself and by the decoder.
#include "common/engine_core/kwsr/pdf_threshold_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/wfst_decoder.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"
#include "tests/common/engine_core/kwsr/wfst_decoder_test_util.h"

namespace {

using testing_support::ConvLogCollector;

// Checks how a text table of "pdf threshold" lines is parsed into a vector indexed by pdf. Read
// starts every entry at -1 and runs the parser on an in-memory stream, so an entry still at -1
// means no line was accepted for that pdf. The first test feeds it single tables and compares one
// entry and one log line. The second loads a file through the decoder's options and compares the
// whole vector.
std::vector<float> Read(const std::string& text, size_t pdfs = 15) {
  std::vector<float> thresholds(pdfs, -1.0f);
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  EXPECT_NE(file, nullptr);
  // Malformed lines do not fail the read: the result is 0 for them too, and only the log tells of
  // them.
  EXPECT_EQ(quor::ReadPdfThresholdTable(file, &thresholds), 0);
  fclose(file);
  return thresholds;
}

// An out-of-range threshold such as 0.5 is logged but still stored, whereas a bad field count or
// pdf index leaves the entry alone.
TEST(PdfThresholdTableTest, Lines) {
  struct Case {
    const char* text;
    int pdf;           // the pdf to look at
    float value;       // its value afterwards
    const char* line;  // a log line that must appear ("" none)
  } cases[] = {
      {"12 -0.3\n", 12, -0.3f, ""},
      {"12\t \t-0.3\r\n", 12, -0.3f, ""},
      {"12 -0.3", 12, -0.3f, ""},  // no final line end
      {"12\n", 12, -1.0f, "more than 2 field: 12"},
      {"12 -0.3 4\n", 12, -1.0f, "more than 2 field: 12 -0.3 4"},
      {"15 -0.3\n", 14, -1.0f, "am numpdf num=15, index is 15, model maybe is not match"},
      {"-1 -0.3\n", 0, -1.0f, "am numpdf num=15, index is -1, model maybe is not match"},
      {"x -0.3\n", 0, -1.0f, "no pdf id and threshold: x -0.3"},
      {"3 y\n", 3, -1.0f, "no pdf id and threshold: 3 y"},
      {"1 -0.5\n\n2 -0.5\n", 2, -1.0f, ""},  // an empty line ends the table
      {"3 0.5\n", 3, 0.5f, "the threshold1 valid value is (-1,0),3-th pdfid threshold is 0.5"},
      {"3 -1.5\n", 3, -1.5f, "the threshold1 valid value is (-1,0),3-th pdfid threshold is -1.5"},
      {"4 -0.1\n4 -0.2\n", 4, -0.2f, ""},  // the later line wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConvLogCollector log;
    const std::vector<float> t = Read(c.text);
    // Stops here on a wrong size, since the next line indexes up to 14.
    ASSERT_EQ(t.size(), 15u);
    EXPECT_EQ(t[c.pdf], c.value);
    if (*c.line != '\0') {
      EXPECT_EQ(log.Count(c.line), 1) << log.All();
    }
  }
  ConvLogCollector log;
  // NaN stands outside the case table because it never equals itself, so EXPECT_EQ could not check
  // it.
  EXPECT_TRUE(std::isnan(Read("5 nan\n")[5]));
  EXPECT_EQ(log.Count("5-th pdfid threshold is nan"), 1);
  EXPECT_EQ(Read("").size(), 15u);
}

TEST(PdfThresholdTableTest, ReadByTheDecoder) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("thr.txt"), "12 -0.3\n5\n13 -0.2 1\n15 -0.1\n"));
  std::unique_ptr<quor::KwsrGraphBuilder> builder = kwsr_decoder_test::KitBuilder("mono3");
  std::unique_ptr<quor::KwsrGraph> graph = kwsr_decoder_test::KitGraph(builder.get(), R"({"word_list":[]})");
  ASSERT_NE(graph, nullptr);
  kwsr_decoder_test::ScriptedScorer scorer;
  // Must exist before the decoder, whose constructor reads the file and logs the lines counted
  // below.
  ConvLogCollector log;
  quor::WfstDecoderOptions options;
  options.pdf_threshold_file = dir.File("thr.txt");
  quor::WfstDecoder decoder(options, graph.get(), builder->GetAcousticModel(), &scorer);
  std::vector<float> expected(15, -1.0f);
  expected[12] = -0.3f;
  EXPECT_EQ(decoder.PdfThresholds(), expected);
  // One for "5" with a single field, one for "13 -0.2 1" with three.
  EXPECT_EQ(log.Count("more than 2 field: "), 2);
  EXPECT_EQ(log.Count("am numpdf num=15, index is 15, model maybe is not match"), 1);
  EXPECT_EQ(decoder.ReadPdfidThreshold(""), 0);
  EXPECT_EQ(decoder.ReadPdfidThreshold(dir.File("missing.txt")), -1);
  EXPECT_EQ(log.Count("open file fail" + dir.File("missing.txt")), 1);
  // The failed open left the table from construction intact.
  EXPECT_EQ(decoder.PdfThresholds(), expected);
}

}  // namespace
