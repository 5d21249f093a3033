/*
 * Reads HMM topologies from text and from hand-made bytes, and checks lookups by phone, both
 * written forms and the exact text of each refusal. Entry and Topo wrap state lines in the
 * surrounding tokens, ReadText parses the result, and CheckError returns the error that parsing
 * raises. Read validates in two stages: it refuses malformed input itself, then Check applies the
 * rules on states, transitions and pdf classes. The prefix of an expected message tells which
 * stage must catch the fault.
 */
#include "common/engine_core/kaldi/hmm_topology.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/kaldi/io_funcs.h"
#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::HmmTopology;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;
using testing_support::WithoutLineNumbers;

// The common three-state left-to-right entry, self-loop listed first.
const char kThreeState[] =
    "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State>\n"
    "<State> 1 <PdfClass> 1 <Transition> 1 0.75 <Transition> 2 0.25 </State>\n"
    "<State> 2 <PdfClass> 2 <Transition> 2 0.75 <Transition> 3 0.25 </State>\n"
    "<State> 3 </State>\n";

// The phone list is pasted in as it stands, so an empty or malformed one can be passed to provoke
// an error.
std::string Entry(const std::string& phones, const std::string& states) {
  return "<TopologyEntry>\n<ForPhones>\n" + phones + "\n</ForPhones>\n" + states +
         "</TopologyEntry>\n";
}

std::string Topo(const std::string& entries) { return "<Topology>\n" + entries + "</Topology>\n"; }

HmmTopology ReadText(const std::string& text) {
  std::istringstream is(text);
  HmmTopology topo;
  topo.Read(is, false);
  return topo;
}

// Since ReadText never calls Check itself, an error from Check here also proves that Read runs it.
std::string CheckError(const std::string& text) {
  return KaldiErrorOf([&] { ReadText(text); });
}

TEST(HmmTopology, ThreeStateLeftToRightPasses) {
  CerrCapture capture;
  HmmTopology topo = ReadText(Topo(Entry("1 2 3", kThreeState)));
  // Each state's probabilities add up to 1, so reading must not print a warning.
  EXPECT_EQ(capture.Text(), "");
  EXPECT_EQ(topo.NumPdfClasses(2), 3);
  EXPECT_EQ(topo.GetPhones(), (std::vector<int>{1, 2, 3}));
  const HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(3);
  ASSERT_EQ(entry.size(), 4u);
  EXPECT_EQ(entry[1].pdf_class, 1);
  ASSERT_EQ(entry[1].transitions.size(), 2u);
  EXPECT_EQ(entry[1].transitions[0], std::make_pair(1, 0.75f));
  EXPECT_EQ(entry[1].transitions[1], std::make_pair(2, 0.25f));
  // The final state carries the no-pdf mark and has no transitions; Check insists on both.
  EXPECT_EQ(entry[3].pdf_class, HmmTopology::kNoPdf);
  EXPECT_TRUE(entry[3].transitions.empty());
}

TEST(HmmTopology, RoundTripsThroughBothForms) {
  // The phones are given out of order and with a gap from 4 to 6. GetPhones must return them
  // sorted across both entries, without the gap.
  const HmmTopology topo =
      ReadText(Topo(Entry("3 1", kThreeState) +
                    Entry("2 7",
                          "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>\n"
                          "<State> 1 </State>\n")));
  for (bool binary : {true, false}) {
    std::stringstream ss;
    topo.Write(ss, binary);
    HmmTopology again;
    again.Read(ss, binary);
    // Exact equality also holds for the text form because 0.75, 0.5 and 0.25 are printed in full
    // and have exact float values.
    EXPECT_TRUE(again == topo) << binary;
    EXPECT_EQ(again.GetPhones(), (std::vector<int>{1, 2, 3, 7}));
    EXPECT_EQ(again.NumPdfClasses(7), 1);
  }
  std::ostringstream text;
  topo.Write(text, false);
  // Phones come out in ascending order within their entry, so "3 1" is written as 1 3, while the
  // entries keep the order in which they were read.
  EXPECT_EQ(text.str(),
            "<Topology> \n<TopologyEntry> \n<ForPhones> \n1 3 \n</ForPhones> \n"
            "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State> \n"
            "<State> 1 <PdfClass> 1 <Transition> 1 0.75 <Transition> 2 0.25 </State> \n"
            "<State> 2 <PdfClass> 2 <Transition> 2 0.75 <Transition> 3 0.25 </State> \n"
            "<State> 3 </State> \n</TopologyEntry> \n"
            "<TopologyEntry> \n<ForPhones> \n2 7 \n</ForPhones> \n"
            "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State> \n"
            "<State> 1 </State> \n</TopologyEntry> \n</Topology> \n");
}

TEST(HmmTopology, OffTotalsWarnAndGoOn) {
  // A total that is not 1 brings a warning and the topology is kept, even when it is as far off as
  // 0.5. A single probability of zero or below is an error, as the next test shows.
  for (const char* probs : {"0.49 0.49", "0.25 0.25"}) {
    std::istringstream p(probs);
    std::string a, b;
    p >> a >> b;
    const std::string states = "<State> 0 <PdfClass> 0 <Transition> 0 " + a + " <Transition> 1 " +
                               b + " </State>\n<State> 1 </State>\n";
    CerrCapture capture;
    HmmTopology topo = ReadText(Topo(Entry("1", states)));
    EXPECT_EQ(WithoutLineNumbers(capture.Text()),
              std::string("WARNING (Check():kaldi/hmm-topology:N) Total probability for state 0 "
                          "in topology entry is ") +
                  (a == "0.49" ? "0.98" : "0.5") + "\n");
  }
}

TEST(HmmTopology, EachCheckRuleHasItsText) {
  struct Case {
    std::string topology;
    std::string text;
  };
  const std::string p = "ERROR (Check():kaldi/hmm-topology:N) ";
  // The closing state of the two-state rows: no pdf class and no transitions, so that a row breaks
  // the rule it is meant for in state 0 and not here.
  const std::string two_states_end = "<State> 1 </State>\n";
  // Messages are compared letter by letter, spelling included. The empty phone list comes in a
  // second entry, so that the topology as a whole does have phones. Destinations must name an
  // existing state, which rules out both 5 and -1. Pdf classes must run from 0 without a gap:
  // classes 0 and 2 fail, and so does a single class 1.
  const Case cases[] = {
      {Topo(""), "HmmTopology::Check(), empty object."},
      {Topo(Entry("1", kThreeState) + Entry("", kThreeState)),
       "HmmTopoloy::Check(), entry with no corresponding phones."},
      {Topo(Entry("1", "<State> 0 </State>\n")),
       "HmmTopology::Check(), cannot only have one state (i.e., must have at least one emitting "
       "state)."},
      {Topo(Entry("1",
                  "<State> 0 <PdfClass> 0 <Transition> 1 1 </State>\n"
                  "<State> 1 <Transition> 0 1 </State>\n")),
       "HmmTopology::Check(), last state must have no transitions."},
      {Topo(Entry("1",
                  "<State> 0 <PdfClass> 0 <Transition> 1 1 </State>\n"
                  "<State> 1 <PdfClass> 1 </State>\n")),
       "HmmTopology::Check(), last state must not be emitting."},
      {Topo(Entry("1", "<State> 0 <PdfClass> 0 <Transition> 1 0 </State>\n" + two_states_end)),
       "HmmTopology::Check(), negative or zero transition prob."},
      {Topo(Entry("1", "<State> 0 <PdfClass> 0 <Transition> 1 -0.5 </State>\n" + two_states_end)),
       "HmmTopology::Check(), negative or zero transition prob."},
      {Topo(Entry("1", "<State> 0 <Transition> 1 1 </State>\n" + two_states_end)),
       "We do not allow any state to be nonemitting and have a transition to the final-state "
       "(this would stop the SplitToPhones function from identifying the last state of a "
       "phone."},
      {Topo(Entry("1", "<State> 0 <PdfClass> 0 <Transition> 5 1 </State>\n" + two_states_end)),
       "HmmTopology::Check(), invalid dest state 5"},
      {Topo(Entry("1", "<State> 0 <PdfClass> 0 <Transition> -1 1 </State>\n" + two_states_end)),
       "HmmTopology::Check(), invalid dest state -1"},
      {Topo(Entry("1", "<State> 0 <PdfClass> 0 <Transition> 1 0.5 <Transition> 1 0.5 </State>\n" +
                           two_states_end)),
       "HmmTopology::Check(), duplicate transition found."},
      {Topo(Entry("1",
                  "<State> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>\n"
                  "<State> 1 <PdfClass> 0 <Transition> 2 1 </State>\n<State> 2 </State>\n")),
       "HmmTopology::Check(), non-emitting state 0 has a self-loop."},
      {Topo(Entry("1",
                  "<State> 0 <PdfClass> 0 <Transition> 2 1 </State>\n"
                  "<State> 1 <PdfClass> 1 </State>\n<State> 2 </State>\n")),
       "HmmTopology::Check(), state 1 has no outgoing probability."},
      {Topo(Entry("1",
                  "<State> 0 <PdfClass> 0 <Transition> 2 1 </State>\n"
                  "<State> 1 <PdfClass> 1 <Transition> 2 1 </State>\n<State> 2 </State>\n")),
       "HmmTopology::Check, state 1 has no input transitions."},
      {Topo(Entry("1",
                  "<State> 0 <PdfClass> 0 <Transition> 1 1 </State>\n"
                  "<State> 1 <PdfClass> 2 <Transition> 2 1 </State>\n<State> 2 </State>\n")),
       "HmmTopology::Check(), pdf_classes are expected to be contiguous and start from zero."},
      {Topo(Entry("1", "<State> 0 <PdfClass> 1 <Transition> 1 1 </State>\n" + two_states_end)),
       "HmmTopology::Check(), pdf_classes are expected to be contiguous and start from zero."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topology);
    EXPECT_EQ(CheckError(c.topology), p + c.text);
  }
}

// Rules only a binary topology can break: a listed phone outside the table, and a table
// value that names no entry.
TEST(HmmTopology, BinaryTablesAreChecked) {
  // Writes the binary layout by hand: the opening token, the sorted phones, a table from phone
  // number to entry index, then the entries. Using the library's own writers keeps the size marks
  // right, so a case fails because of its two vectors and not its encoding.
  auto binary_topo = [](const std::vector<int>& phones, const std::vector<int>& table) {
    std::ostringstream os;
    using namespace quor::kaldi;
    WriteToken(os, true, "<Topology>");
    WriteIntegerVector(os, true, phones);
    WriteIntegerVector(os, true, table);
    WriteBasicType<int>(os, true, 1);  // one entry: emitting state 0 -> final state 1
    // The entry has two states. State 0 follows as pdf class 0, one transition, destination 1 and
    // probability 1.
    WriteBasicType<int>(os, true, 2);
    WriteBasicType<int>(os, true, 0);
    WriteBasicType<int>(os, true, 1);
    WriteBasicType<int>(os, true, 1);
    WriteBasicType<float>(os, true, 1.0f);
    // State 1 has pdf class -1, which marks it as non-emitting, and no transitions, as a final
    // state needs.
    WriteBasicType<int>(os, true, -1);
    WriteBasicType<int>(os, true, 0);
    WriteToken(os, true, "</Topology>");
    return os.str();
  };
  auto read = [](const std::string& bytes) {
    std::istringstream is(bytes);
    HmmTopology topo;
    topo.Read(is, true);
    return topo;
  };
  // The table is indexed by phone: phone 0 holds -1 for no entry, and phone 1 uses entry 0.
  HmmTopology good = read(binary_topo({1}, {-1, 0}));
  EXPECT_EQ(good.NumPdfClasses(1), 1);
  // Phone 2 is listed, but the table ends at index 1, so its lookup must be bounded.
  EXPECT_EQ(KaldiErrorOf([&] {
              read(binary_topo({1, 2}, {-1, 0}));
            }),
            "ERROR (Check():kaldi/hmm-topology:N) HmmTopology::Check(), phone has no valid index.");
  // Phone 1 lies inside the table but maps to -1, which is legal for an unlisted phone and an
  // error for a listed one.
  EXPECT_EQ(KaldiErrorOf([&] {
              read(binary_topo({1}, {-1, -1}));
            }),
            "ERROR (Check():kaldi/hmm-topology:N) HmmTopology::Check(), phone has no valid index.");
  // With one entry, index 0 is the single valid value. Phone 2 is not even listed, yet its value 3
  // is refused, by Read and before Check runs.
  EXPECT_EQ(KaldiErrorOf([&] {
              read(binary_topo({1}, {-1, 0, 3}));
            }),
            "ERROR (Read():kaldi/hmm-topology:N) HmmTopology::Read(), phone 2 maps to topology "
            "entry 3, which does not exist.");
  // Of the negative values, -1 alone may stand for no entry; -2 is refused even for the unlisted
  // phone 0.
  EXPECT_EQ(KaldiErrorOf([&] {
              read(binary_topo({1}, {-2, 0}));
            }),
            "ERROR (Read():kaldi/hmm-topology:N) HmmTopology::Read(), phone 0 maps to topology "
            "entry -2, which does not exist.");
}

TEST(HmmTopology, NegativeAndOversizedBinaryCountsAreRefused) {
  std::ostringstream os;
  using namespace quor::kaldi;
  WriteToken(os, true, "<Topology>");
  WriteIntegerVector(os, true, std::vector<int>{1});
  WriteIntegerVector(os, true, std::vector<int>{-1, 0});
  // The shared start is valid up to the entry count, so the count is the first thing that can go
  // wrong.
  const std::string head = os.str();
  std::string pos;
  // No entries follow the count, so a million of them cannot fit in the stream. The negative count
  // must fail in the same way and not be turned into a huge size.
  for (int count : {-1, 1000000}) {
    std::ostringstream body;
    WriteBasicType<int>(body, true, count);
    std::istringstream is(head + body.str());
    HmmTopology topo;
    const std::string text = KaldiErrorOf([&] { topo.Read(is, true); });
    // The position lies 5 bytes past the shared start because the count has been read by then: one
    // size byte and four bytes of value.
    EXPECT_EQ(text,
              "ERROR (Read():kaldi/hmm-topology:N) HmmTopology::Read(), entries: read "
              "failure, count " +
                  std::to_string(count) + " cannot fit in the stream, at file position " +
                  std::to_string(head.size() + 5));
  }
}

TEST(HmmTopology, TextReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string r = "ERROR (Read():kaldi/hmm-topology:N) ";
  // In the row with a repeated phone, the 1 in the message is a place in the list and not a phone:
  // phone 2 stands at index 1 of "4 2". The two range rows fix the limits, as 0 and 1000001 fail
  // while 1000000 is accepted in the last check of this test.
  const Case cases[] = {
      {"<Topology> <Entry>", r + "Reading HmmTopology object, expected </Topology> or "
                                 "<TopologyEntry>, got <Entry>"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 2",
       r + "Reading HmmTopology object, unexpected end of file while expecting phones."},
      {"<Topology> <TopologyEntry> <ForPhones> 1 x </ForPhones>",
       r + "Reading HmmTopology object, expected integer, got instead x"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <Stat> ",
       r + "Expected </TopologyEntry> or <State>, got instead <Stat>"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 1 </State> ",
       r + "States are expected to be in order from zero, expected 0, got 1"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <Final> 0.5 ",
       r + "You are trying to read old-format topology with new Kaldi."},
      {"<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> <State> 0 <Foo> ",
       r + "Reading HmmTopology,  unexpected token <Foo>"},
      {Topo(Entry("1 2", kThreeState) + Entry("4 2", kThreeState)),
       r + "Phone with index 1 appears in multiple topology entries."},
      {Topo(Entry("0", kThreeState)),
       r + "Reading HmmTopology object, phone 0 is outside 1 to 1000000."},
      {Topo(Entry("1000001", kThreeState)),
       r + "Reading HmmTopology object, phone 1000001 is outside 1 to 1000000."},
      {"<Topolog> ",
       "ERROR (ExpectToken():kaldi/io-funcs:N) Expected token \"<Topology>\", got "
       "instead \"<Topolog>\"."},
  };
  // Some rows stop right after the bad token, so the error must be raised there and not after
  // reading further.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CheckError(c.text), c.error);
  }
  // The closing token may be missing at the end of the stream.
  EXPECT_EQ(ReadText("<Topology>\n" + Entry("1000000", kThreeState)).GetPhones(),
            std::vector<int>{1000000});
}

TEST(HmmTopology, PhonesWithoutEntryAreNotCovered) {
  const HmmTopology topo = ReadText(Topo(Entry("2", kThreeState)));
  // Phones 0 and 1 lie below the covered phone 2, 3 and 99 lie above it, and -1 is negative. They
  // must give the same error, so the lookup has to test both bounds as well as the table value.
  for (int phone : {-1, 0, 1, 3, 99}) {
    EXPECT_EQ(KaldiErrorOf([&] { topo.TopologyForPhone(phone); }),
              "ERROR (TopologyForPhone():kaldi/hmm-topology:N) TopologyForPhone(), phone " +
                  std::to_string(phone) + " not covered.");
  }
}

}  // namespace
