// The readers the engine runs at Connect over workspace files and host JSON: the input as an
// option file and as the audio engine's JSON configuration, read through their file readers,
// and as JSON wrapped in nesting of any depth (a high first byte picks it) through the reader,
// the strict reader and the checked writer. Everything must stay within the input limits:
// no crash, no unbounded recursion, and deep input always refused.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <streambuf>
#include <string>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/vad/vad_impl.h"
#include "convsdk/utils/input_file.h"
#include "convsdk/utils/input_limits.h"
#include "convsdk/utils/json_strict.h"
#include "convsdk/utils/json_utils.h"
#include "tests/fuzz/fuzz_quiet.h"

namespace {

std::string ScratchFile() {
  static const std::string path = [] {
    char name[] = "/tmp/connect_readers_fuzz_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  const std::string text(reinterpret_cast<const char*>(data), size);

  // The workspace file readers.
  const std::string path = ScratchFile();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) (void)std::fwrite(data, 1, size, f);
    std::fclose(f);
    std::string count = "3";
    std::string name = "def";
    quor::ParseOptions po("fuzz");
    po.Register("Comp::count", &count, "a count");
    po.Register("Comp::name", &name, "a name");
    (void)po.ReadConfigFile(path);
    vkssdk::VadImplCfg cfg;
    cfg.LoadConfig(path.c_str());
    (void)convsdk::TakeInputRefusal();
  }

  // JSON of any depth: a first byte of 0x80 or more wraps the rest in up to 127 * 64 levels
  // (text seeds start below it and are read whole).
  const size_t depth = size > 0 && data[0] >= 0x80 ? static_cast<size_t>(data[0] - 0x80) * 64 : 0;
  const std::string body = depth > 0 ? text.substr(1) : text;
  const std::string wrapped = std::string(depth, '[') + body + std::string(depth, ']');
  convjson::Value root;
  if (convsdk::json::Parse(wrapped, &root) && depth > static_cast<size_t>(convsdk::limits::kMaxJsonDepth)) {
    __builtin_trap();
  }
  convjson::Value strict;
  if (convsdk::json::ParseStrict(wrapped, convsdk::json::StrictRoot::kFragmentsAllowed, &strict) &&
      depth > convsdk::json::kStrictMaxDepth) {
    __builtin_trap();
  }
  // A host's tree as deep as asked, built and taken apart without recursion.
  convjson::Value tree;
  convjson::Value* cur = &tree;
  for (size_t i = 0; i < depth; ++i) cur = &(*cur)[0];
  *cur = root;
  size_t budget = convsdk::limits::kMaxPassThroughBytes;
  const bool within = convsdk::json::WithinBounds(tree, convsdk::limits::kMaxJsonDepth, &budget);
  const bool writable = convsdk::json::IsWritable(tree);
  if (depth > static_cast<size_t>(convsdk::limits::kMaxJsonDepth) && (within || writable)) {
    __builtin_trap();
  }
  while (tree.isArray() && tree.size() > 0) {
    convjson::Value child;
    child.swap(tree[0]);
    tree.swap(child);
  }
  return 0;
}
