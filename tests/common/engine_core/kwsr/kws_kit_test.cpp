// The generated keyword test kit: its two writers agree and its models load.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "support/conv_log_collector.h"
#include "support/temp_dir.h"

namespace {

// Checks a generated kit of small acoustic models, a phone list and a lexicon in the directory
// named by KWS_KIT_DIR. The kit's own text lists drive the file checks: kit_files.txt names what
// must exist, and models.txt names the models whose two copies are compared byte by byte. Later
// tests load the models, phones and lexicon through the engine and compare them with fixed counts
// and ids, so a change to the kit's contents must be matched here.
const std::string kKit = KWS_KIT_DIR;

// A file that cannot be opened gives an empty vector and no error, so callers have to check what
// they get.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream is(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(is, line)) lines.push_back(line);
  return lines;
}

TEST(KwsKitTest, EveryListedFileIsThere) {
  const std::vector<std::string> files = Lines(kKit + "/kit_files.txt");
  // Without this, a missing or empty list would skip the loop and the test would pass.
  EXPECT_GT(files.size(), 20u);
  for (const std::string& f : files) {
    EXPECT_FALSE(testing_support::ReadFile(kKit + "/" + f).empty()) << f;
  }
}

// The tool's binary models (through the engine's Kaldi writers) and the script's (struct) are
// the same bytes.
TEST(KwsKitTest, BothWritersGiveTheSameModelBytes) {
  const std::vector<std::string> models = Lines(kKit + "/models.txt");
  EXPECT_EQ(models, (std::vector<std::string>{"mono1", "mono3", "tri3"}));
  for (const std::string& m : models) {
    for (const char* ext : {".tree", ".mdl"}) {
      SCOPED_TRACE(m + ext);
      const std::string ours = testing_support::ReadFile(kKit + "/" + m + ext);
      const std::string python = testing_support::ReadFile(kKit + "/py/" + m + ext);
      // Two empty reads would compare equal, so content is required first.
      ASSERT_FALSE(ours.empty());
      EXPECT_EQ(ours, python);
    }
  }
}

TEST(KwsKitTest, ModelsLoadThroughTheFactory) {
  struct Case {
    const char* model;
    int context;
    int pdfs;
    int states;  // emitting states per phone
  } cases[] = {{"mono1", 0, 5, 1}, {"mono3", 0, 15, 3}, {"tri3", 1, 23, 3}};
  // The pdf counts follow from five phones: 5 x 1 = 5 for mono1 and 5 x 3 = 15 for mono3. In tri3
  // some states have several pdfs depending on context, giving 23. A context of 1 means one phone
  // on each side.
  for (const Case& c : cases) {
    for (const std::string& dir : {kKit + "/", kKit + "/py/"}) {
      SCOPED_TRACE(dir + c.model);
      // The path has no extension, as one name stands for both the .tree and the .mdl file.
      std::unique_ptr<quor::AcousticModel> am =
          quor::AcousticModelMaker::MakeFromBinaryFile(dir + c.model);
      ASSERT_NE(am, nullptr);
      EXPECT_EQ(am->ContextSize(), c.context);
      EXPECT_EQ(am->NumPdfs(), c.pdfs);
      EXPECT_EQ(am->NumPhones(), 5);
      EXPECT_EQ(am->GetMaxEmittingState(), c.states);
      EXPECT_EQ(am->NumTransitionIds(), 2 * c.pdfs);  // one triple per pdf, two transitions each
    }
  }
}

TEST(KwsKitTest, OneStateMonophonePdfIsPhoneMinusOne) {
  std::unique_ptr<quor::AcousticModel> am = quor::AcousticModelMaker::MakeFromBinaryFile(kKit + "/mono1");
  ASSERT_NE(am, nullptr);
  // Phone ids start at 1 because 0 is <eps> in phones.txt, hence pdf = phone - 1.
  for (unsigned short phone = 1; phone <= 5; ++phone) {
    quor::PhysicalHmm hmm;
    am->GetHMM({phone}, hmm);
    // One emitting state plus a final state, which has no pdf and is marked with -1.
    ASSERT_EQ(hmm.states.size(), 2u);
    EXPECT_EQ(hmm.states[0].pdf_id, phone - 1);
    EXPECT_EQ(hmm.states[1].pdf_id, -1);
    ASSERT_EQ(hmm.states[0].transition_ids.size(), 2u);
    // The self-loop comes first, with probability 0.75, and the transition out of the state
    // second.
    EXPECT_TRUE(am->IsSelfLoop(hmm.states[0].transition_ids[0]));
    EXPECT_NEAR(am->GetTransitionLogProb(hmm.states[0].transition_ids[0]), std::log(0.75), 1e-6);
    EXPECT_EQ(am->TransitionIdToPhone(hmm.states[0].transition_ids[1]), phone);
  }
}

// The middle entry of each window is the phone being modelled. With new neighbours, the first and
// last emitting states of "a" change pdf (3 to 4, 6 to 7) while the middle one is shared.
TEST(KwsKitTest, TriphoneStatesDependOnTheirContext) {
  std::unique_ptr<quor::AcousticModel> am = quor::AcousticModelMaker::MakeFromBinaryFile(kKit + "/tri3");
  ASSERT_NE(am, nullptr);
  quor::PhysicalHmm after_sil, after_b;
  am->GetHMM({1, 2, 1}, after_sil);  // sil a sil
  am->GetHMM({3, 2, 4}, after_b);    // b a c
  ASSERT_EQ(after_sil.states.size(), 4u);
  EXPECT_EQ(after_sil.states[0].pdf_id, 3);
  EXPECT_EQ(after_b.states[0].pdf_id, 4);
  EXPECT_EQ(after_sil.states[1].pdf_id, after_b.states[1].pdf_id);
  EXPECT_EQ(after_sil.states[2].pdf_id, 6);
  EXPECT_EQ(after_b.states[2].pdf_id, 7);
  quor::PhysicalHmm sil;
  // Silence between b and c, whose first and last emitting states use pdfs 0 and 2.
  am->GetHMM({3, 1, 4}, sil);
  EXPECT_EQ(sil.states[0].pdf_id, 0);
  EXPECT_EQ(sil.states[2].pdf_id, 2);
}

TEST(KwsKitTest, PhonesAndDictionaryLoadCleanly) {
  // Created before the loads so that it can catch errors logged by either of them.
  testing_support::ConvLogCollector log;
  quor::PhoneSet phones;
  phones.Load((kKit + "/phones.txt").c_str());
  EXPECT_EQ(phones.symbols(), (std::vector<std::string>{"<eps>", "sil", "a", "b", "c", "g"}));
  // The lexicon takes a pointer to the phone set, so the phones are loaded first and declared
  // first, which also makes them outlive it.
  quor::SortedPronunciationLexicon lex(&phones);
  EXPECT_EQ(lex.LoadTxtFile((kKit + "/lexicon.txt").c_str()), 0);
  EXPECT_EQ(lex.NumOfLexUnitX(), 4 + 5);
  EXPECT_EQ(lex.LexUnitXAt(lex.Str2LexUnitXId("BC"))->num_units, 2);
  EXPECT_EQ(log.Count('E', ""), 0) << log.All();
}

}  // namespace
