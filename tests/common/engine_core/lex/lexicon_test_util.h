/*
 * Turns text into phone sets and lexicons into text, so that a test can state its input and its
 * expected words as plain strings; Describe walks the words in id order and reads their units
 * through first_unit, which lets two lexicons be compared as two vectors.
 */
#ifndef TESTS_COMMON_ENGINE_CORE_LEX_LEXICON_TEST_UTIL_H_
#define TESTS_COMMON_ENGINE_CORE_LEX_LEXICON_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/lex/phone_set.h"
#include "common/engine_core/lex/sorted_pronunciation_lexicon.h"

namespace lex_test {

// A phone set from text.
inline std::unique_ptr<quor::PhoneSet> Phones(const std::string& text) {
  std::unique_ptr<quor::PhoneSet> set(new quor::PhoneSet);
  std::istringstream is(text);
  set->Load(is);
  return set;
}

// The phones are copied, so the result stays valid after the unit's own storage is gone.
inline std::vector<unsigned short> PhonesOf(const quor::LexUnit& unit) {
  return std::vector<unsigned short>(unit.phones, unit.phones + unit.num_phones);
}

// Every word with its units: "name:type/id/variant[p p ...]|..." one word per entry.
inline std::vector<std::string> Describe(const quor::SortedPronunciationLexicon& lex) {
  std::vector<std::string> out;
  for (int w = 0; w < lex.NumOfLexUnitX(); ++w) {
    const quor::LexUnitX* word = lex.LexUnitXAt(w);
    std::string text = std::string(word->name) + ":";
    for (int u = 0; u < word->num_units; ++u) {
      // Units of a word have consecutive ids: BC with first_unit 6 and two units gives 6 and 7.
      const quor::LexUnit* unit = lex.LexUnitId2LexUnit(word->first_unit + u);
      text += std::to_string(unit->type) + "/" + std::to_string(unit->id) + "/" +
              std::to_string(unit->variant) + "[";
      for (unsigned short p : PhonesOf(*unit)) text += " " + std::to_string(p);
      text += " ]";
    }
    out.push_back(text);
  }
  return out;
}

}  // namespace lex_test

#endif  // TESTS_COMMON_ENGINE_CORE_LEX_LEXICON_TEST_UTIL_H_
