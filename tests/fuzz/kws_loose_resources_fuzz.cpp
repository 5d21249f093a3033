// The keyword service's default resources in the loose layout the resource folder ships
// ("ol_kws/ol_kwsr.cfg" and "kws/"), loaded as the service loads them (KwsImpl::Init: the
// recognizer from a configuration and a folder, its acoustic model, graph builder and
// classifiers, then the default grammar), with one file damaged per input. Byte 0 picks the
// file; byte 1 how it is damaged: 0 replaced by the rest of the input, 1 the rest written over
// it at the offset of bytes 2..5 (little-endian, modulo its size), 2 cut at that offset. The
// file is put back after each input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/engine_core/kws/kws_impl.h"
#include "fuzz_quiet.h"
#include "tests/fuzz/fuzz_temp_dir.h"

namespace {

const char* const kFiles[] = {
    "ol_kws/ol_kwsr.cfg", "kws/final.net",   "kws/final.mvn",   "kws/final.prior",
    "kws/mono1.tree",     "kws/mono1.mdl",   "kws/phones.txt",  "kws/lexicon.txt",
    "kws/fillers.json",   "kws/keywords.json",
};
constexpr size_t kFileCount = sizeof(kFiles) / sizeof(kFiles[0]);

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The shipped resources, copied once into a folder of the run's own.
struct Resources {
  fuzz_temp::Dir dir{"kws_loose_fuzz"};
  std::vector<std::string> originals;
  Resources() {
    std::filesystem::copy(KWS_RESOURCE_DIR "/ol_kws", dir.path() + "/ol_kws",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(KWS_RESOURCE_DIR "/kws", dir.path() + "/kws",
                          std::filesystem::copy_options::recursive);
    for (const char* file : kFiles) {
      originals.push_back(Read(dir.path() + "/" + file));
      if (originals.back().empty()) __builtin_trap();  // the layout changed: fix kFiles
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_quiet::Silence();
  static Resources* resources = new Resources();
  if (size < 2) return 0;
  const size_t index = data[0] % kFileCount;
  const std::string path = resources->dir.path() + "/" + kFiles[index];
  const std::string& original = resources->originals[index];
  std::string damaged;
  const int how = data[1] % 3;
  if (how == 0 || size < 6) {
    damaged.assign(reinterpret_cast<const char*>(data) + 2, size - 2);
  } else {
    const uint32_t at = static_cast<uint32_t>(data[2]) | static_cast<uint32_t>(data[3]) << 8 |
                        static_cast<uint32_t>(data[4]) << 16 | static_cast<uint32_t>(data[5]) << 24;
    const size_t offset = at % (original.size() + 1);
    if (how == 2) {
      damaged = original.substr(0, offset);
    } else {
      damaged = original;
      const std::string patch(reinterpret_cast<const char*>(data) + 6, size - 6);
      damaged.replace(offset, std::min(patch.size(), damaged.size() - offset), patch);
    }
  }
  Write(path, damaged);
  {
    vkssdk::KwsImpl kws(nullptr, "fuzz", nullptr);
    (void)kws.Init(resources->dir.path().c_str(), nullptr);
  }
  Write(path, original);
  return 0;
}
