// Speech engine base: decoder-token allocation from the block pool against the heap, the
// audio ring's allocate/release cycle, a model-pack member request and reading option text.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/base/block_mem_pool.h"
#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/util/file_packer.h"
#include "convsdk/utils/log.h"

namespace {

// Four micro-benchmarks put a speech engine's base classes under load and report items, bytes or
// plain time per iteration. The block pool and the heap run the same pattern, a burst of
// allocations followed by a burst of releases, so their item rates compare directly. The pack
// benchmark first writes a small synthetic pack to /tmp, then asks for its one member again and
// again. Engine logging is switched off before the pack and option-text loops so that log lines do
// not enter the measured time.
constexpr int kTokenBytes = 40;
constexpr int kBurst = 256;

// The benchmark argument picks the pool's caching method. The pool outlives the loop, so after the
// first burst GetElem can draw on elements that earlier rounds returned.
void BM_BlockPoolGetReturn(benchmark::State& state) {
  quor::BlockMemPool pool(kTokenBytes, 1024,
                          static_cast<quor::BlockMemPool::CachMethod>(state.range(0)));
  std::vector<void*> held(kBurst);
  for (auto _ : state) {
    for (auto& p : held) p = pool.GetElem();
    benchmark::DoNotOptimize(held.data());
    for (auto* p : held) pool.ReturnElem(p);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_BlockPoolGetReturn)
    ->Arg(quor::BlockMemPool::kCachArray)
    ->Arg(quor::BlockMemPool::kCachList);

void BM_HeapNewDelete(benchmark::State& state) {
  std::vector<char*> held(kBurst);
  for (auto _ : state) {
    for (auto& p : held) p = new char[kTokenBytes];
    benchmark::DoNotOptimize(held.data());
    for (auto* p : held) delete[] p;
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_HeapNewDelete);

// 10 ms frames of 16 kHz 16-bit audio (320 bytes) through a ring of 100 frames plus a bit,
// so blocks keep skipping the end.
void BM_CircularPoolFrames(benchmark::State& state) {
  quor::CircularMemPool ring(320 * 100 + 100);
  std::deque<char*> held;
  for (auto _ : state) {
    char* p = ring.Malloc(320);
    if (p == nullptr) {
      // Blocks go back in the order they were handed out, oldest first, and the same request is
      // then repeated. Once the ring is full, an iteration therefore costs a failed Malloc, a Free
      // and a second Malloc.
      ring.Free(held.front(), 320);
      held.pop_front();
      p = ring.Malloc(320);
    }
    held.push_back(p);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CircularPoolFrames);

// Writes the low byte first whatever the host's byte order: 304 (0x130) in 4 bytes becomes 30 01
// 00 00. The string must already reach at + bytes, since nothing here grows it, and bytes may be
// at most 8.
void PutLe(std::string* s, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    (*s)[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// A pack of one member of `size` bytes (digest not filled in: the request does not check it).
std::string WritePack(size_t size) {
  const std::string path = "/tmp/engine_base_bench_" + std::to_string(getpid()) + ".pack";
  std::string bytes(888 + 304, '\0');
  PutLe(&bytes, 292, 304, 4);
  PutLe(&bytes, 552, bytes.size() + size, 8);
  PutLe(&bytes, 560, 1, 4);
  memcpy(&bytes[596], quor::kFilePackerIdentifier, strlen(quor::kFilePackerIdentifier) + 1);
  memcpy(&bytes[888], "net.bin", 8);
  // The member's data starts right behind the header and its single entry, at 888 + 304 = 1192.
  // The offset stored here must change together with the buffer size above.
  PutLe(&bytes, 888 + 288, 888 + 304, 8);
  PutLe(&bytes, 888 + 296, size, 8);
  bytes.append(size, 'n');
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the path is returned.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

void BM_PackMemberRequest(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  const std::string path = WritePack(static_cast<size_t>(state.range(0)));
  // Fresh packers now and then: each keeps every stream it hands out.
  int requests = 0;
  auto packer = std::make_unique<quor::FilePacker>(path.c_str());
  for (auto _ : state) {
    // The first packer serves 63 requests and later ones 64 each. The swap is left out of the
    // timing.
    if (++requests % 64 == 0) {
      state.PauseTiming();
      packer = std::make_unique<quor::FilePacker>(path.c_str());
      packer->ReadPackInfo();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(packer->GetFileStream("net.bin"));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  unlink(path.c_str());
}
BENCHMARK(BM_PackMemberRequest)->Arg(64 << 10)->Arg(4 << 20);

void BM_ReadOptionText(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  std::string text;
  for (int i = 0; i < 20; ++i)
    text += "--Comp::option_" + std::to_string(i) + "=" + std::to_string(i * 3) + "  # note\n";
  std::vector<int> values(20);
  for (auto _ : state) {
    quor::ParseOptions po("bench");
    // Construction and registration are timed along with the parsing. The registered names must
    // match the text without its leading dashes, and values stays outside the loop so the pointers
    // remain valid.
    for (int i = 0; i < 20; ++i)
      po.Register("Comp::option_" + std::to_string(i), &values[static_cast<size_t>(i)],
                  "an option");
    benchmark::DoNotOptimize(po.ReadConfigString(text));
  }
}
BENCHMARK(BM_ReadOptionText);

}  // namespace
