// Part of the keyword test kit: turns the kit's Kaldi text models into the binary files the
// engine loads, through the engine's own Kaldi readers and writers.
//   kws_kit_tool KIT_DIR
// For every name in KIT_DIR/models.txt: text/<name>.tree.txt and text/<name>.mdl.txt are read
// and <name>.tree and <name>.mdl written (the binary marker 0x00 'B', then the binary form).
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "common/engine_core/kaldi/context_dep.h"
#include "common/engine_core/kaldi/transition_model.h"

namespace {

template <typename Model>
void Convert(const std::string& text_path, const std::string& out_path) {
  std::ifstream is(text_path);
  if (!is) throw std::runtime_error("cannot open " + text_path);
  Model model;
  model.Read(is, false);
  std::ofstream os(out_path, std::ios::out | std::ios::binary | std::ios::trunc);
  os.put('\0');
  os.put('B');
  model.Write(os, true);
  os.close();
  if (!os) throw std::runtime_error("cannot write " + out_path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kws_kit_tool KIT_DIR\n";
    return 2;
  }
  const std::string kit = argv[1];
  std::ifstream models(kit + "/models.txt");
  if (!models) {
    std::cerr << "kws_kit_tool: no " << kit << "/models.txt\n";
    return 1;
  }
  std::string name;
  try {
    while (std::getline(models, name)) {
      if (name.empty()) continue;
      Convert<quor::kaldi::ContextDependency>(kit + "/text/" + name + ".tree.txt",
                                              kit + "/" + name + ".tree");
      Convert<quor::kaldi::TransitionModel>(kit + "/text/" + name + ".mdl.txt",
                                            kit + "/" + name + ".mdl");
    }
  } catch (const std::exception& e) {
    std::cerr << "kws_kit_tool: " << name << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
