/*
 * Checks the tables a transition model derives when it is read: the numbering of transition states
 * and transition ids, and the lookups between ids, phones, HMM states and pdfs. Model assembles a
 * text model from triples and log-probs over one fixed topology, and ReadModel parses it, so a
 * test varies only the part it is about. Further tests cover a stable round trip, the warning for
 * a self-loop of probability one, the messages for inconsistent models, and the assertions on
 * queries out of range.
 */
#include "common/engine_core/kaldi/transition_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"

namespace {

using quor::kaldi::TransitionModel;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;
using testing_support::WithoutLineNumbers;

// Phones 1 and 2 share this entry. States 0 to 2 each have a self-loop and one forward transition,
// so every valid triple yields two transition ids; state 3 is final and has none.
const char kTopology[] =
    "<Topology>\n<TopologyEntry>\n<ForPhones>\n1 2\n</ForPhones>\n"
    "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State>\n"
    "<State> 1 <PdfClass> 1 <Transition> 1 0.5 <Transition> 2 0.5 </State>\n"
    "<State> 2 <PdfClass> 2 <Transition> 2 0.75 <Transition> 3 0.25 </State>\n"
    "<State> 3 </State>\n</TopologyEntry>\n</Topology>\n";

// A text model over kTopology: `triples` lines of "phone hmm_state pdf", then the log-probs.
std::string Model(const std::vector<std::string>& triples, const std::string& log_probs) {
  // The count in the header is taken from the list, so it agrees with the lines that follow; the
  // test of a negative count has to build its text by hand.
  std::string text = "<TransitionModel>\n" + std::string(kTopology) + "<Triples> " +
                     std::to_string(triples.size()) + "\n";
  for (const std::string& t : triples) text += t + "\n";
  return text + "</Triples>\n<LogProbs>\n [ " + log_probs + " ]\n</LogProbs>\n</TransitionModel>\n";
}

const std::vector<std::string> kToyTriples = {"1 0 5", "1 1 6", "1 2 7"};
const char kToyLogProbs[] = "0 -0.287682 -1.386294 -0.693147 -0.693147 -0.287682 -1.386294";

// Exceptions from Read pass through to the caller, which the rejection tests depend on.
TransitionModel ReadModel(const std::string& text, bool binary = false) {
  std::istringstream is(text);
  TransitionModel model;
  model.Read(is, binary);
  return model;
}

TEST(TransitionModel, ToyModelTables) {
  const TransitionModel m = ReadModel(Model(kToyTriples, kToyLogProbs));
  EXPECT_EQ(m.NumTransitionIds(), 6);
  EXPECT_EQ(m.NumTransitionStates(), 3);
  EXPECT_EQ(m.NumPhones(), 1);
  // state2id_: 1, 3, 5 for the three states and 7 one past the last identifier.
  EXPECT_EQ(m.PairToTransitionId(1, 0), 1);
  EXPECT_EQ(m.PairToTransitionId(2, 0), 3);
  EXPECT_EQ(m.PairToTransitionId(3, 0), 5);
  EXPECT_EQ(m.PairToTransitionId(3, 1) + 1, 7);
  for (int s = 1; s <= 3; ++s) EXPECT_EQ(m.NumTransitionIndices(s), 2);
  EXPECT_EQ(m.SelfLoopOf(1), 1);
  EXPECT_EQ(m.SelfLoopOf(3), 5);
  // Ids 1 and 2 belong to the first state, with the self-loop first, so 2 leaves the state and 3
  // is the self-loop of the second.
  EXPECT_FALSE(m.IsSelfLoop(2));
  EXPECT_TRUE(m.IsSelfLoop(3));
  EXPECT_EQ(m.TransitionIdToPhone(6), 1);
  // Entry 0 in both arrays is padding, so that they can be indexed by transition id directly.
  const int states[] = {0, 1, 1, 2, 2, 3, 3};
  const int pdfs[] = {0, 5, 5, 6, 6, 7, 7};
  for (int t = 1; t <= 6; ++t) {
    EXPECT_EQ(m.TransitionIdToTransitionState(t), states[t]);
    EXPECT_EQ(m.TransitionIdToTransitionIndex(t), (t - 1) % 2);
    EXPECT_EQ(m.TransitionIdToHmmState(t), states[t] - 1);
    EXPECT_EQ(m.TransitionIdToPdf(t), pdfs[t]);
  }
  EXPECT_EQ(m.TransitionStateToPhone(2), 1);
  EXPECT_EQ(m.TransitionStateToHmmState(2), 1);
  EXPECT_EQ(m.TransitionStateToPdf(2), 6);
  EXPECT_EQ(m.TripleToTransitionState(1, 2, 7), 3);
  EXPECT_FLOAT_EQ(m.GetTransitionLogProb(2), -1.386294f);
  EXPECT_EQ(m.GetTransitionLogProb(0), 0.0f);
  // The probability of leaving is one minus the self-loop: 1 - 0.75 = 0.25. The tolerance covers
  // the six decimals of the text input.
  EXPECT_NEAR(m.GetNonSelfLoopLogProb(1), std::log(0.25), 1e-5);
  EXPECT_NEAR(m.GetNonSelfLoopLogProb(2), std::log(0.5), 1e-5);
  // Phone 2 has no triple in this model but is covered by the topology, whose classes 0 to 2 make
  // three.
  EXPECT_EQ(m.GetTopo().NumPdfClasses(2), 3);
}

TEST(TransitionModel, RoundTripsThroughBothForms) {
  // Four triples give eight ids and need nine log-probs, hence the two appended values. Pdf 5 is
  // shared by both phones, and phone 2 leaves out state 1.
  const TransitionModel m = ReadModel(
      Model({"1 0 5", "1 1 6", "2 0 5", "2 2 9"}, kToyLogProbs + std::string(" -0.1 -2")));
  for (bool binary : {true, false}) {
    std::stringstream first;
    m.Write(first, binary);
    const TransitionModel again = ReadModel(first.str(), binary);
    std::ostringstream second;
    again.Write(second, binary);
    // Compares two written forms with each other, since the hand-made input may differ in spacing
    // and number format.
    EXPECT_EQ(second.str(), first.str()) << binary;
    EXPECT_EQ(again.NumTransitionIds(), 8);
    EXPECT_EQ(again.TransitionIdToPdf(8), 9);
    EXPECT_EQ(again.NumPhones(), 2);
  }
}

TEST(TransitionModel, ProbabilityOneSelfLoopWarns) {
  // Must exist before the model is read, because the warning is issued while the derived values
  // are computed.
  CerrCapture capture;
  const TransitionModel m =
      ReadModel(Model(kToyTriples, "0 0 -1.386294 -0.693147 -0.693147 -0.287682 -1.386294"));
  EXPECT_EQ(WithoutLineNumbers(capture.Text()),
            "WARNING (ComputeDerivedOfProbs():kaldi/transition-model:N) ComputeDerivedOfProbs(): "
            "non-self-loop prob is 0\n");
  // A self-loop log-prob of 0 is probability 1 and leaves 0 for the other transitions. The
  // logarithm is taken of the floor 1e-10 instead, so the result stays finite.
  EXPECT_EQ(m.GetNonSelfLoopLogProb(1), std::log(1.0e-10f));
}

TEST(TransitionModel, Rejections) {
  struct Case {
    std::string model;
    std::string error;
  };
  const std::string r = "ERROR (Read():kaldi/transition-model:N) ";
  const std::string c = "ERROR (Check():kaldi/transition-model:N) ";
  // Ends right after "-1", so its length is the file position the message must report once the
  // count has been read.
  const std::string kNegativeCountHead =
      "<TransitionModel>\n" + std::string(kTopology) + "<Triples> -1";
  // Two triples need five log-probs. The duplicate and unsorted cases supply exactly that many, so
  // the count check passes and only the order can be rejected. The 0.5 stands at index 4 and is
  // therefore reported for transition id 4.
  const Case cases[] = {
      {Model({"1 0 5", "3 1 6"}, "0 -1 -1 -1 -1"),
       "ERROR (TopologyForPhone():kaldi/hmm-topology:N) TopologyForPhone(), phone 3 not "
       "covered."},
      {Model({"1 0 5", "1 4 6"}, "0 -1 -1"),
       r + "TransitionModel::Read(), triple (1, 4, 6) names HMM state 4, which the topology "
           "entry of phone 1 does not have."},
      {Model({"1 0 5", "1 -1 6"}, "0 -1 -1"),
       r + "TransitionModel::Read(), triple (1, -1, 6) names HMM state -1, which the topology "
           "entry of phone 1 does not have."},
      {Model(kToyTriples, "0 -1 -1 -1 -1 -1"),
       r + "TransitionModel::Read(), 6 log-probs for 6 transition ids (expected 7)."},
      {Model(kToyTriples, "0 -1 -1 -1 -1 -1 -1 -1"),
       r + "TransitionModel::Read(), 8 log-probs for 6 transition ids (expected 7)."},
      {Model({}, "0"), c + "TransitionModel::Check(), the model has no transitions."},
      {Model({"1 0 5", "1 0 5"}, "0 -1 -1 -1 -1"),
       c + "TransitionModel::Check(), triples are not sorted and unique at transition state 2."},
      {Model({"1 1 5", "1 0 5"}, "0 -1 -1 -1 -1"),
       c + "TransitionModel::Check(), triples are not sorted and unique at transition state 2."},
      {Model(kToyTriples, "0 -1 -1 -1 0.5 -1 -1"),
       c + "TransitionModel::Check(), positive log-probability 0.5 for transition id 4."},
      {kNegativeCountHead + "\n</Triples>\n",
       r +
           "TransitionModel::Read(), triples: read failure, count -1 cannot fit in the stream, "
           "at file position " +
           std::to_string(kNegativeCountHead.size())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.model);
    EXPECT_EQ(KaldiErrorOf([&] { ReadModel(k.model); }), k.error);
  }
}

TEST(TransitionModel, MissingTripleIsReported) {
  const TransitionModel m = ReadModel(Model(kToyTriples, kToyLogProbs));
  // Phone 1, state 1 and pdf 5 each occur in the model, but not together: pdf 5 belongs to state
  // 0.
  EXPECT_EQ(KaldiErrorOf([&] { m.TripleToTransitionState(1, 1, 5); }),
            "ERROR (TripleToTransitionState():kaldi/transition-model:N) "
            "TransitionModel::TripleToTransitionState, triple not found. (incompatible tree and "
            "model?)");
}

TEST(TransitionModelDeathTest, QueriesOutsideTheIdentifiersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TransitionModel m = ReadModel(Model(kToyTriples, kToyLogProbs));
  // Slot 0 exists in the table as padding, so the size check alone would let 0 through; the
  // condition has to exclude it by name.
  EXPECT_DEATH(m.TransitionIdToPdf(0),
               "KALDI_ASSERT: at TransitionIdToPdf:kaldi/transition-model:[0-9]+, failed: "
               "trans_id != 0 && static_cast<size_t>\\(trans_id\\) < id2state_.size\\(\\)");
  // Valid ids are 1 to 6, so 7 is the first one past the end. In the same way 4 is one past the
  // three transition states.
  EXPECT_DEATH(m.TransitionIdToPhone(7), "KALDI_ASSERT: at TransitionIdToPhone");
  EXPECT_DEATH(m.SelfLoopOf(4), "KALDI_ASSERT: at SelfLoopOf");
}

}  // namespace
