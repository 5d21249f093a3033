/*
 * Loads a small triphone acoustic model from a base path, from two streams and from pack members,
 * and compares its answers with predictions stored in a fixture. Expectations() parses those
 * predictions once, and ExpectAnswersOfTheToyModel() replays them against a loaded model, so the
 * loading, saving and reloading tests share one check. WithTree() joins the fixture's transition
 * model to another tree to reach the errors GetHMM raises when the two do not fit. The factory
 * tests feed absent, damaged and truncated input and expect null, and the last test expects
 * queries outside the id range to end the process.
 */
#include "common/engine_core/am/kaldi_am.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/kaldi/context_dep.h"
#include "common/engine_core/util/file_packer.h"
#include "support/cerr_capture.h"
#include "support/kaldi_error_text.h"
#include "support/runtime_log_capture.h"
#include "support/temp_dir.h"

namespace {

using quor::AcousticModel;
using quor::AcousticModelMaker;
using quor::PhysicalHmm;
using testing_support::CerrCapture;
using testing_support::KaldiErrorOf;
using testing_support::ReadFile;

std::string Fixture(const std::string& name) {
  return std::string(KALDI_AM_FIXTURE_DIR) + "/" + name;
}

// What the generator says the toy triphone model must answer.
struct Expected {
  int width = 0, central = 0, num_pdfs = 0, num_phones = 0, num_ids = 0, max_emitting = 0;
  // A context window of phones and the HMM it must map to: the states in order, each with its pdf
  // and the transition ids that leave it.
  struct Window {
    std::vector<unsigned short> phones;
    std::vector<PhysicalHmm::HmmState> states;
  };
  std::vector<Window> windows;
  // The answers for one transition id. self_loop and left_right are read as integers and compared
  // as flags with != 0, while self_loop_of_src is itself a transition id.
  struct Id {
    int t, phone, hmm_state, pdf, trans_state, index, self_loop, left_right, self_loop_of_src;
    double log_prob;
  };
  std::vector<Id> ids;
};

const Expected& Expectations() {
  // The static is initialised by the first caller and the language makes that thread-safe. Later
  // calls return the same object, so references to it stay valid for the rest of the run.
  static const Expected expected = [] {
    Expected e;
    std::istringstream text(ReadFile(Fixture("triphone_expected.txt")));
    std::string line;
    while (std::getline(text, line)) {
      std::istringstream fields(line);
      std::string kind;
      fields >> kind;
      if (kind == "model") {
        fields >> e.width >> e.central >> e.num_pdfs >> e.num_phones >> e.num_ids >> e.max_emitting;
      } else if (kind == "window") {
        Expected::Window w;
        for (int i = 0; i < 3; ++i) {
          int phone = 0;
          fields >> phone;
          w.phones.push_back(static_cast<unsigned short>(phone));
        }
        int pdf = 0, count = 0;
        // The states take the rest of the line as groups of a pdf, a count and that many ids. "5 2
        // 9 10" adds a state with pdf 5 and ids 9 and 10, and "-1 0" adds one with pdf -1 and no
        // ids. The loop stops when no further pair can be read.
        while (fields >> pdf >> count) {
          PhysicalHmm::HmmState state;
          state.pdf_id = pdf;
          for (int k = 0; k < count; ++k) {
            int id = 0;
            fields >> id;
            state.transition_ids.push_back(id);
          }
          w.states.push_back(state);
        }
        e.windows.push_back(w);
      } else if (kind == "id") {
        Expected::Id id{};
        fields >> id.t >> id.phone >> id.hmm_state >> id.pdf >> id.trans_state >> id.index >>
            id.self_loop >> id.left_right >> id.self_loop_of_src >> id.log_prob;
        e.ids.push_back(id);
      }
    }
    return e;
  }();
  return expected;
}

// Turns an HMM into text so that a whole HMM is compared at once and a mismatch prints both sides.
// A state with pdf 5 and ids 9 and 10 becomes "5: 9 10 | ", and one with pdf -1 and no ids becomes
// "-1: | ".
std::string HmmText(const PhysicalHmm& hmm) {
  std::ostringstream os;
  for (const auto& state : hmm.states) {
    os << state.pdf_id << ":";
    for (int id : state.transition_ids) os << " " << id;
    os << " | ";
  }
  return os.str();
}

std::string HmmText(const std::vector<PhysicalHmm::HmmState>& states) {
  PhysicalHmm hmm;
  hmm.states = states;
  return HmmText(hmm);
}

// Checks every answer the generator predicts.
void ExpectAnswersOfTheToyModel(const AcousticModel& am) {
  const Expected& e = Expectations();
  // The two sizes guard the loops below, which would pass without checking a thing if the fixture
  // parsed to nothing. A failed ASSERT returns from this helper alone, and the calling test
  // carries on.
  ASSERT_EQ(e.windows.size(), 48u);
  ASSERT_EQ(e.ids.size(), 36u);
  // ContextSize() counts the phones on one side of the centre, not the whole window: a width of 3
  // gives 3 / 2 = 1 by integer division.
  EXPECT_EQ(am.ContextSize(), e.width / 2);
  EXPECT_EQ(am.CentralPhonePosition(), e.central);
  EXPECT_EQ(am.NumPdfs(), e.num_pdfs);
  EXPECT_EQ(am.NumPhones(), e.num_phones);
  EXPECT_EQ(am.NumTransitionIds(), e.num_ids);
  EXPECT_EQ(am.GetMaxEmittingState(), e.max_emitting);
  for (const Expected::Window& w : e.windows) {
    PhysicalHmm hmm;
    am.GetHMM(w.phones, hmm);
    EXPECT_EQ(HmmText(hmm), HmmText(w.states))
        << w.phones[0] << " " << w.phones[1] << " " << w.phones[2];
  }
  for (const Expected::Id& id : e.ids) {
    SCOPED_TRACE(id.t);
    EXPECT_EQ(am.TransitionIdToPhone(id.t), id.phone);
    EXPECT_EQ(am.TransitionIdToHmmState(id.t), id.hmm_state);
    EXPECT_EQ(am.TransitionIdToPdf(id.t), id.pdf);
    EXPECT_EQ(am.TransitionIdToTransitionState(id.t), id.trans_state);
    EXPECT_EQ(am.TransitionIdToTransitionIndex(id.t), id.index);
    EXPECT_EQ(am.IsSelfLoop(id.t), id.self_loop != 0);
    EXPECT_EQ(am.IsLeftRight(id.t), id.left_right != 0);
    EXPECT_EQ(am.SelfLoopOfSrcHmmState(id.t), id.self_loop_of_src);
    // The prediction is read as a double and rounded to float before the comparison, so the stored
    // log-probability has to match exactly, with no tolerance.
    EXPECT_EQ(am.GetTransitionLogProb(id.t), static_cast<float>(id.log_prob));
  }
}

TEST(KaldiAM, LoadsEveryVariantFromFiles) {
  for (const char* base : {"triphone", "triphone_tolength", "triphone_unsorted"}) {
    SCOPED_TRACE(base);
    // The capture starts before the load so that the last check can insist on silence: a model
    // that loads must leave nothing on the error stream.
    CerrCapture capture;
    std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture(base));
    ASSERT_NE(am, nullptr) << capture.Text();
    ExpectAnswersOfTheToyModel(*am);
    EXPECT_EQ(capture.Text(), "");
  }
}

TEST(KaldiAM, LoadsFromTwoStreams) {
  std::istringstream tree(ReadFile(Fixture("triphone.tree")));
  std::istringstream mdl(ReadFile(Fixture("triphone.mdl")));
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(tree, mdl);
  ASSERT_NE(am, nullptr);
  ExpectAnswersOfTheToyModel(*am);
  // File streams go through the same overload as string streams. Binary mode matters because
  // newline translation, on platforms that do it, would alter the model bytes.
  std::ifstream tree_file(Fixture("triphone_tolength.tree"), std::ios::binary);
  std::ifstream mdl_file(Fixture("triphone.mdl"), std::ios::binary);
  ASSERT_NE(AcousticModelMaker::MakeFromBinaryFile(tree_file, mdl_file), nullptr);
}

TEST(KaldiAM, LoadsFromModelPackMembers) {
  const std::string pack_path = Fixture("triphone.pack");
  {
    quor::FilePacker fresh(pack_path.c_str());
    EXPECT_TRUE(fresh.IsValidPack());
  }
  quor::FilePacker pack(pack_path.c_str());
  // Both members are requested before either is read, so the load works only if asking for the
  // second leaves the first stream usable.
  std::istream* tree = pack.GetFileStream("kws/am/triphone.tree");
  std::istream* mdl = pack.GetFileStream("kws/am/triphone.mdl");
  ASSERT_TRUE(tree->good());
  ASSERT_TRUE(mdl->good());
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(*tree, *mdl);
  ASSERT_NE(am, nullptr);
  ExpectAnswersOfTheToyModel(*am);
  // A member the pack lacks is a failed stream: the factory gives null after the read error.
  CerrCapture capture;
  testing_support::RuntimeLogCapture log;
  std::istream* missing = pack.GetFileStream("kws/am/missing.mdl");
  std::istream* tree_again = pack.GetFileStream("kws/am/triphone.tree");
  EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(*tree_again, *missing), nullptr);
  EXPECT_NE(capture.Text(), "");
}

TEST(KaldiAM, OutputWritesTheGeneratorsBytesAndReloadsIdentically) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  testing_support::TempDir dir;
  const std::string base = dir.File("copy");
  am->Output(base.c_str(), false);  // the flag is ignored: always binary
  // Comparing bytes is stricter than comparing answers: it also fixes the order and the encoding
  // of what is written to the two files.
  EXPECT_EQ(ReadFile(base + ".tree"), ReadFile(Fixture("triphone.tree")));
  EXPECT_EQ(ReadFile(base + ".mdl"), ReadFile(Fixture("triphone.mdl")));
  std::unique_ptr<AcousticModel> again = AcousticModelMaker::MakeFromBinaryFile(base);
  ASSERT_NE(again, nullptr);
  ExpectAnswersOfTheToyModel(*again);
  // Index 0 is included on purpose. Log-probabilities are stored with one entry more than there
  // are ids, 37 for 36, so GetTransitionLogProb accepts 0 although the ids themselves start at 1.
  for (int t = 0; t <= am->NumTransitionIds(); ++t) {
    EXPECT_EQ(again->GetTransitionLogProb(t), am->GetTransitionLogProb(t));
  }
}

TEST(KaldiAM, OutputCreatesMissingFoldersAndReportsUnwritablePaths) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  testing_support::TempDir dir;
  // Neither a nor a/b exists in the fresh folder, so Output has to create both before it can open
  // its files.
  const std::string nested = dir.File("a/b/model");
  am->Output(nested.c_str(), true);
  EXPECT_EQ(ReadFile(nested + ".mdl"), ReadFile(Fixture("triphone.mdl")));
  testing_support::RuntimeLogCapture log;
  // A folder where the tree file should go cannot be opened for writing.
  ASSERT_EQ(::mkdir(dir.File("x.tree").c_str(), 0700), 0);
  // Output appends ".tree" to the base x, which is the name the folder has taken. The failure must
  // show twice, as an exception for the caller and as a line in the runtime log.
  EXPECT_THROW(am->Output(dir.File("x").c_str(), true), std::runtime_error);
  EXPECT_TRUE(log.Contains("unable to open the file"));
}

TEST(KaldiAM, ToLengthTreeOutputsWithoutIt) {
  std::unique_ptr<AcousticModel> am =
      AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone_tolength"));
  ASSERT_NE(am, nullptr);
  testing_support::TempDir dir;
  am->Output(dir.File("m").c_str(), true);
  // The variant's tree file differs on loading but is written back in the plain form, byte for
  // byte the tree of the basic fixture. A load followed by Output is therefore not a faithful copy
  // for this variant.
  EXPECT_EQ(ReadFile(dir.File("m.tree")), ReadFile(Fixture("triphone.tree")));
}

TEST(KaldiAM, QueriesFromSeveralThreadsAgree) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  // The expectations are parsed here, before any thread starts, and are just read from then on.
  // The threads also share one model, while each iteration fills an HMM of its own.
  const Expected& e = Expectations();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    // The lambda captures locals by reference, so the joins below must come before this scope
    // ends. The threads count mismatches and leave the assertion to the main thread. One round
    // makes 48 + 36 = 84 comparisons, so a broken model yields one failure and not up to 4 * 20 *
    // 84 = 6720.
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (const Expected::Window& w : e.windows) {
          PhysicalHmm hmm;
          am->GetHMM(w.phones, hmm);
          if (HmmText(hmm) != HmmText(w.states)) ++mismatches;
        }
        for (const Expected::Id& id : e.ids) {
          if (am->TransitionIdToPdf(id.t) != id.pdf ||
              am->IsLeftRight(id.t) != (id.left_right != 0)) {
            ++mismatches;
          }
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(KaldiAM, WindowOfTheWrongLength) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  PhysicalHmm hmm;
  // The HMM is filled with a real answer first, so that an output left alone can be told from one
  // that was cleared. Both failing calls below must leave it as it is.
  am->GetHMM({1, 2, 3}, hmm);
  const std::string before = HmmText(hmm);
  EXPECT_EQ(KaldiErrorOf([&] {
              am->GetHMM({1, 2}, hmm);
            }),
            "ERROR (GetHMM():am/kaldi_am:N) Context size mismatch, ilabel-info [from context FST "
            "is 2, context-dependency object expects 3");
  EXPECT_EQ(HmmText(hmm), before);
  // This window has the right length, so it passes the size check and fails later, when the
  // topology of its central phone 4 is looked up.
  EXPECT_EQ(KaldiErrorOf([&] {
              am->GetHMM({1, 4, 1}, hmm);
            }),
            "ERROR (TopologyForPhone():kaldi/hmm-topology:N) TopologyForPhone(), phone 4 not "
            "covered.");
  EXPECT_EQ(HmmText(hmm), before);
}

// The toy model's transition model under another tree, given as text.
std::unique_ptr<AcousticModel> WithTree(const std::string& tree_text) {
  std::istringstream text(tree_text);
  quor::kaldi::ContextDependency ctx;
  // The text form is read without a marker and then written again in binary behind the two bytes
  // '\0' and 'B', because the factory refuses a stream that lacks them.
  ctx.Read(text, false);
  std::ostringstream tree;
  tree.put('\0');
  tree.put('B');
  ctx.Write(tree, true);
  std::istringstream tree_in(tree.str());
  std::istringstream mdl(ReadFile(Fixture("triphone.mdl")));
  return AcousticModelMaker::MakeFromBinaryFile(tree_in, mdl);
}

TEST(KaldiAM, WindowsTheTreeOrModelCannotAnswer) {
  // In Kaldi's tree format key -1 is the pdf-class, so this table splits on it: class 0 gives pdf
  // 0, class 1 gives pdf 3 and class 2 has no answer. Loading succeeds, and the gap shows when
  // GetHMM asks for class 2.
  std::unique_ptr<AcousticModel> gap =
      WithTree("ContextDependency 3 1 ToPdf TE -1 3 ( CE 0 CE 3 NULL ) EndContextDependency ");
  ASSERT_NE(gap, nullptr);
  PhysicalHmm hmm;
  EXPECT_EQ(KaldiErrorOf([&] {
              gap->GetHMM({2, 1, 3}, hmm);
            }),
            "ERROR (GetHMM():am/kaldi_am:N) GetHmmAsFst: context-dependency object could not "
            "produce an answer: pdf-class = 2 ctx-window = 2 1 3 .  This probably points to "
            "either a coding error in some graph-building process, a mismatch of topology with "
            "context-dependency object, the wrong FST being passed on a command-line, or "
            "something of  that general nature.");
  // Here each of the three classes has a pdf, but the transition model does not hold the resulting
  // combinations of phone, state and pdf. The tree lookup succeeds and the search for the triple
  // is what fails.
  std::unique_ptr<AcousticModel> foreign =
      WithTree("ContextDependency 3 1 ToPdf TE -1 3 ( CE 9 CE 3 CE 8 ) EndContextDependency ");
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(KaldiErrorOf([&] {
              foreign->GetHMM({2, 1, 3}, hmm);
            }),
            "ERROR (TripleToTransitionState():kaldi/transition-model:N) "
            "TransitionModel::TripleToTransitionState, triple not found. (incompatible tree and "
            "model?)");
  // The HMM was never filled in this test, and neither failing call may leave states in it.
  EXPECT_TRUE(hmm.states.empty());
}

TEST(KaldiAM, LeftRightAndSelfLoops) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  PhysicalHmm hmm;
  am->GetHMM({0, 1, 0}, hmm);
  ASSERT_EQ(hmm.states.size(), 4u);
  // In this topology the self-loop is the first transition of a state and the step forward is the
  // second. The checks below rely on that order.
  const int self_loop = hmm.states[0].transition_ids[0];
  const int forward = hmm.states[0].transition_ids[1];
  EXPECT_TRUE(am->IsSelfLoop(self_loop));
  EXPECT_FALSE(am->IsLeftRight(self_loop));
  EXPECT_TRUE(am->IsLeftRight(forward));
  EXPECT_EQ(am->SelfLoopOfSrcHmmState(forward), self_loop);
  // The fourth state is the final one: it emits nothing, which pdf -1 marks, and no transition
  // leaves it.
  EXPECT_EQ(hmm.states[3].pdf_id, -1);
  EXPECT_TRUE(hmm.states[3].transition_ids.empty());
}

TEST(KaldiAM, GettersWithoutImplementationThrow) {
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  // Returns the exception text, or a marker if the call comes back normally, so one comparison
  // checks both that it threw and what it said. Id 1 is a valid id, which rules out the range
  // check as the cause.
  auto text_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "<no throw>";
  };
  EXPECT_EQ(text_of([&] { am->GetFeatDim(); }), "not implemented");
  EXPECT_EQ(text_of([&] { am->TransitionIdToPdfClass(1); }), "not implemented");
  EXPECT_EQ(text_of([&] { am->NotBackSkip(1); }), "not implemented");
  EXPECT_EQ(text_of([&] { am->GetTransitionProb(1); }), "not implemented");
}

TEST(KaldiAMFactory, NoFileGivesNullSilently) {
  testing_support::TempDir dir;
  CerrCapture capture;
  EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(dir.File("none")), nullptr);
  EXPECT_EQ(capture.Text(), "");
  EXPECT_FALSE(quor::KaldiAM::IsValidKaldiAm(dir.File("none").c_str()));
  EXPECT_FALSE(quor::KaldiAM::IsValidKaldiAm(nullptr));
}

TEST(KaldiAMFactory, OnlyTheTreeGivesNullAfterTheError) {
  testing_support::RuntimeLogCapture log;
  CerrCapture capture;
  // The validity check passes with the tree file alone, so a true answer does not promise that the
  // model will load.
  EXPECT_TRUE(quor::KaldiAM::IsValidKaldiAm(Fixture("tree_only").c_str()));
  EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(Fixture("tree_only")), nullptr);
  // Position -1 is what a stream that could not be opened reports, as there is no model file
  // behind this base name.
  const std::string error =
      "ERROR (ExpectToken():kaldi/io-funcs:N) Failed to read token [started at file position "
      "-1], expected <TransitionModel>";
  // The reader prints the error; the factory writes the same text again.
  EXPECT_EQ(testing_support::WithoutLineNumbers(capture.Text()), error + "\n" + error + "\n");
  EXPECT_EQ(log.Count("only support kaldi binary format"), 2);
  EXPECT_EQ(log.Count("ReadBinaryTransModel"), 2);
}

TEST(KaldiAMFactory, MissingMarkerIsLogged) {
  std::string tree = ReadFile(Fixture("triphone.tree"));
  // Dropping two characters removes the '\0' and 'B' at the front. The rest of the tree is intact,
  // so the missing marker is the sole cause of the failure.
  std::istringstream no_marker(tree.substr(2));
  std::istringstream mdl(ReadFile(Fixture("triphone.mdl")));
  testing_support::RuntimeLogCapture log;
  CerrCapture capture;
  EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(no_marker, mdl), nullptr);
  EXPECT_EQ(log.Count("only support kaldi binary format"), 2);
  EXPECT_EQ(log.Count("ReadBinaryCtxDep"), 2);
  EXPECT_NE(capture.Text(), "");
}

TEST(KaldiAMFactory, EveryBrokenVariantGivesNull) {
  // Maps each broken fixture to a part of the message it must cause, so that it fails for the
  // intended reason. Counts are refused at both ends, from -1 up to 2147483647. The limits are
  // exact: 36 ids need 37 log-probabilities, and a window of width 3 has central positions 0 to 2,
  // which makes 3 the first bad one.
  const std::map<std::string, std::string> reasons = {
      {"bad_logprob_len", "36 log-probs for 36 transition ids (expected 37)."},
      {"bad_hmm_state", "triple (3, 7, 0) names HMM state 7"},
      {"bad_phone_entry", "phone 4 maps to topology entry 5, which does not exist."},
      {"neg_triples", "triples: read failure, count -1"},
      {"huge_triples", "triples: read failure, count 2147483647"},
      {"neg_phones", "ReadIntegerVector: read failure"},
      {"neg_entries", "entries: read failure, count -1"},
      {"neg_states", "states: read failure, count -1"},
      {"neg_transitions", "transitions: read failure, count -1"},
      {"neg_logprobs", "truncated stream? (size = -1)"},
      {"bad_central", "central position 3 is outside a context of width 3."},
      {"null_pdf_tree", "the pdf tree is NULL."},
      {"neg_yes_set", "ReadIntegerVector: read failure"},
      {"huge_table", "entries: read failure, count 4294967280"},
      {"deep_tree", "the tree is deeper than 1000 levels"},
  };
  std::istringstream names(ReadFile(Fixture("broken_variants.txt")));
  std::string name;
  int count = 0;
  while (names >> name) {
    SCOPED_TRACE(name);
    ++count;
    CerrCapture capture;
    EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(Fixture(name)), nullptr);
    // This must come before reasons.at(), which would throw for a name the map lacks. The count
    // after the loop covers the other direction, a reason whose fixture is not listed.
    ASSERT_EQ(reasons.count(name), 1u);
    EXPECT_NE(capture.Text().find(reasons.at(name)), std::string::npos) << capture.Text();
  }
  EXPECT_EQ(count, static_cast<int>(reasons.size()));
}

TEST(KaldiAMFactory, ModelCutAtEveryByteGivesNull) {
  const std::string tree = ReadFile(Fixture("triphone.tree"));
  const std::string mdl = ReadFile(Fixture("triphone.mdl"));
  ASSERT_GT(mdl.size(), 100u);
  CerrCapture capture;
  testing_support::RuntimeLogCapture quiet_log;
  // Starts with an empty model at n = 0 and ends one byte short of the whole. The streams are
  // rebuilt on each pass because a load consumes them.
  for (size_t n = 0; n < mdl.size(); ++n) {
    std::istringstream tree_in(tree);
    std::istringstream mdl_in(mdl.substr(0, n));
    EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(tree_in, mdl_in), nullptr) << n;
  }
  // The uncut bytes must load, which shows that the nulls above came from the cut and not from the
  // fixture or the way the streams are built.
  std::istringstream tree_in(tree);
  std::istringstream mdl_in(mdl);
  EXPECT_NE(AcousticModelMaker::MakeFromBinaryFile(tree_in, mdl_in), nullptr);
}

TEST(KaldiAMFactory, TreeCutAtEveryByteGivesNull) {
  const std::string tree = ReadFile(Fixture("triphone.tree"));
  const std::string mdl = ReadFile(Fixture("triphone.mdl"));
  CerrCapture capture;
  testing_support::RuntimeLogCapture quiet_log;
  // The model is whole here, so the tree has to cause each failure. The last pass drops a single
  // byte at the end, and even that must be noticed.
  for (size_t n = 0; n < tree.size(); ++n) {
    std::istringstream tree_in(tree.substr(0, n));
    std::istringstream mdl_in(mdl);
    EXPECT_EQ(AcousticModelMaker::MakeFromBinaryFile(tree_in, mdl_in), nullptr) << n;
  }
}

TEST(KaldiAMDeathTest, QueriesOutsideTheIdentifiersEndTheProcess) {
  // In this style gtest runs the test binary again for each death check instead of continuing in a
  // plain fork, which is the dependable choice in a program whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<AcousticModel> am = AcousticModelMaker::MakeFromBinaryFile(Fixture("triphone"));
  ASSERT_NE(am, nullptr);
  // The ids run from 1 to 36, so 0 and 37 are the nearest values outside. The log-probability
  // query accepts 0, hence the -1 for it.
  EXPECT_DEATH(am->TransitionIdToPdf(0), "KALDI_ASSERT: at TransitionIdToPdf");
  EXPECT_DEATH(am->TransitionIdToPdf(37), "KALDI_ASSERT: at TransitionIdToPdf");
  EXPECT_DEATH(am->GetTransitionLogProb(-1), "KALDI_ASSERT: at GetTransitionLogProb");
}

}  // namespace
