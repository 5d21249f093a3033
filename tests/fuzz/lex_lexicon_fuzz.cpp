// The lexicon readers from arbitrary bytes; the first byte picks: 0 the binary image, 1 the
// text dictionary (over a fixed phone set), 2 the phone-set text (then a fixed dictionary over
// it). A lexicon that loads is asked every lookup and must save and load back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"
#include "convsdk/utils/log.h"

namespace {

void Ask(const quor::SortedPronunciationLexicon& lex) {
  for (int w = -1; w <= lex.NumOfLexUnitX(); ++w) {
    // An image may hold its words out of order; the lookup then misses, but never strays.
    const char* name = lex.LexUnitXId2Str(w);
    if (name != nullptr) lex.Str2LexUnitXId(name);
    std::unique_ptr<quor::LexUnitIterator> it(lex.LexUnitXId2LexUnits(w));
    for (; it != nullptr && it->HasNext(); it->Next()) {
      const quor::LexUnit* unit = it->CurrentItem();
      volatile unsigned sum = 0;
      for (int p = 0; p < unit->num_phones; ++p) sum += unit->phones[p];
    }
  }
  for (int u = -1; u <= lex.NumOfLexUnit(); ++u) {
    lex.LexUnitId2LexUnit(u);
    lex.LexUnitId2Str(u);
    lex.LexUnitIdToLexUnitXId(u);
  }
  lex.LexUnitSilence();
  lex.LexUnitSentenceBegin();
  lex.LexUnitSentenceEnd();
  std::unique_ptr<quor::LexUnitIterator> all(lex.GetLexUnitIterator());
  for (; all->HasNext(); all->Next()) all->CurrentItem();
}

void SaveAndLoad(quor::SortedPronunciationLexicon& lex, quor::PhoneSet* phones) {
  std::ostringstream os;
  if (lex.Save(os) != 0) __builtin_trap();
  std::istringstream is(os.str());
  quor::SortedPronunciationLexicon back(phones);
  if (back.Load(is) != 0 || back.NumOfLexUnit() != lex.NumOfLexUnit()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 1 << 16) return 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  quor::PhoneSet phones;
  std::istringstream fixed_phones("sil\na\nb\nc\ng\n");
  phones.Load(fixed_phones);
  switch (data[0] % 3) {
    case 0: {
      quor::SortedPronunciationLexicon lex(&phones);
      if (lex.Load(is) != 0) return 0;
      Ask(lex);
      SaveAndLoad(lex, &phones);
      break;
    }
    case 1: {
      quor::SortedPronunciationLexicon lex(&phones);
      lex.LoadTxtFile(is);
      Ask(lex);
      SaveAndLoad(lex, &phones);
      break;
    }
    default: {
      quor::PhoneSet fuzzed;
      fuzzed.Load(is);
      for (size_t i = 0; i < fuzzed.NumSymbols(); ++i) {
        if (fuzzed.PhoneId(fuzzed.symbols()[i]) < 0) __builtin_trap();
      }
      quor::SortedPronunciationLexicon lex(&fuzzed);
      std::istringstream dict("A a\nB b c\nSIL sil\n");
      lex.LoadTxtFile(dict);
      Ask(lex);
      break;
    }
  }
  return 0;
}
