/*
 * Builds a KaldiAM from files that share a base path or from two open streams, and hands it back
 * as an AcousticModel. Both entry points run their read through one helper, so a std::exception
 * thrown while reading becomes a null result, which the caller must test for.
 */
#include <exception>
#include <iostream>

#include "common/engine_core/am/acoustic_model.h"
#include "common/engine_core/am/kaldi_am.h"

namespace quor {

namespace {

// Kaldi read errors stop here: the text goes to standard error and the model is dropped.
template <class ReadFn>
std::unique_ptr<AcousticModel> ReadOrNull(ReadFn&& read) {
  std::unique_ptr<KaldiAM> model(new KaldiAM());
  try {
    read(*model);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    std::cerr.flush();
    return nullptr;
  }
  return model;
}

}  // namespace

std::unique_ptr<AcousticModel> AcousticModelMaker::MakeFromBinaryFile(const std::string& base) {
  // Passes when either file is readable, so a base with just one of them still goes on to the
  // read.
  if (!KaldiAM::IsValidKaldiAm(base.c_str())) return nullptr;
  return ReadOrNull([&](KaldiAM& model) { model.ReadBinary(base.c_str()); });
}

std::unique_ptr<AcousticModel> AcousticModelMaker::MakeFromBinaryFile(std::istream& tree,
                                                                      std::istream& mdl) {
  return ReadOrNull([&](KaldiAM& model) { model.ReadBinary(tree, mdl); });
}

}  // namespace quor
