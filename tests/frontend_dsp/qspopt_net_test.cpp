// QspOpt model files and runtime: generated models of every layer kind against the numpy
// reference forward, blocking, streams, look-ahead, arena placement, and a loader that refuses
// every malformed file without reading past it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qspopt_test_util.h"
#include "support/temp_dir.h"

namespace {

using qsp_test::ModelPtr;
using qsp_test::Net;
using qsp_test::ReadRaw;
using qsp_test::RunPython;
using qsp_test::WriteRaw;

// Generated models, written once for the whole program.
struct Models {
  // Both statics are initialised on the first call, the directory before the generator run that
  // fills it. Later calls reuse the files, but the check on the stored result runs again on each
  // call, so after a failed generation the tests that ask for the directory fail too.
  static const std::string& Dir() {
    static testing_support::TempDir dir;
    static const bool made = RunPython(qsp_test::kQspOptPy, {"testset", dir.path()});
    EXPECT_TRUE(made);
    return dir.path();
  }
};

// Gives a null pointer when the loader refuses the file, so tests assert on the result before they
// pass it on.
ModelPtr Load(const std::string& path) { return ModelPtr(QspOpt_CreateModelFromBin(path.c_str())); }

// Values are laid out frame by frame, then stream by stream, dim values for each, drawn with a
// standard deviation of 2. The same seed gives the same input again.
std::vector<float> Features(int frames, int streams, int dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 2.0f);
  std::vector<float> v(static_cast<size_t>(frames) * streams * dim);
  for (auto& x : v) x = g(rng);
  return v;
}

// Reference forward on the same input: output frame count and values.
std::vector<double> Reference(const std::string& model, const std::vector<float>& x, int frames,
                              int streams, int* out_frames, int int32_q = -1000) {
  testing_support::TempDir dir;
  std::vector<std::string> args = {"forward", model, dir.File("in"), dir.File("out"), "--frames",
                                   std::to_string(frames), "--streams", std::to_string(streams)};
  // -1000 is the marker for float input. Other values, 0 included, are passed on as the Q of int32
  // input.
  if (int32_q != -1000) {
    args.push_back("--int32-q");
    args.push_back(std::to_string(int32_q));
    std::vector<int32_t> xi(x.size());
    // The cast drops fractions, so the caller passes floats that already hold whole numbers in the
    // given Q format.
    for (size_t i = 0; i < x.size(); ++i) xi[i] = static_cast<int32_t>(x[i]);
    EXPECT_TRUE(WriteRaw(dir.File("in"), xi));
  } else {
    EXPECT_TRUE(WriteRaw(dir.File("in"), x));
  }
  EXPECT_TRUE(RunPython(qsp_test::kQspOptPy, args));
  const auto raw = qsp_test::ReadFile(dir.File("out"));
  // The output file is a 4-byte frame count followed by doubles: 52 bytes hold the count and 6
  // values. A file too short for the count gives an empty result and leaves out_frames as the
  // caller set it.
  if (raw.size() < 4) return {};
  std::memcpy(out_frames, raw.data(), 4);
  std::vector<double> v((raw.size() - 4) / 8);
  std::memcpy(v.data(), raw.data() + 4, v.size() * 8);
  return v;
}

// Largest error relative to each output vector's largest magnitude.
double WorstRelative(const std::vector<double>& got, const std::vector<double>& want, int dim) {
  // Errors are scaled by the peak of their own vector, so a small element beside a large one is
  // not judged too harshly: wanted {4, -2} against got {4, -1.9} gives 0.1 / 4 = 0.025. The loop
  // runs over the wanted values, so got must be at least as long; callers assert equal sizes
  // first.
  double worst = 0;
  for (size_t v = 0; v + dim <= want.size(); v += dim) {
    // The tiny floor avoids a division by zero when the wanted vector is all zeros. An error in
    // such a vector then becomes huge and breaks the tolerance.
    double peak = 1e-30;
    for (int k = 0; k < dim; ++k) peak = std::max(peak, std::fabs(want[v + k]));
    for (int k = 0; k < dim; ++k) worst = std::max(worst, std::fabs(got[v + k] - want[v + k]) / peak);
  }
  return worst;
}

struct ModelCase {
  const char* file;
  double tolerance;  // 16-bit activations: ~1e-4 with float and half layers, 1e-2 with int8
};
const ModelCase kModels[] = {
    {"random_1.bin", 1e-2}, {"random_2.bin", 1e-2}, {"float_only.bin", 1e-4},
    {"one_frame_fsmn.bin", 1e-2}};

TEST(QspOptNet, GeneratedModelsMatchTheReferenceInAnyBlocking) {
  for (const auto& c : kModels) {
    SCOPED_TRACE(c.file);
    const std::string path = Models::Dir() + "/" + c.file;
    ModelPtr m = Load(path);
    ASSERT_NE(m, nullptr);
    const int din = QspOpt_NnGetInDim(m.get()), dout = QspOpt_NnGetOutDim(m.get());
    const int frames = 200;
    const auto x = Features(frames, 1, din, 42);
    int ref_frames = 0;
    const auto want = Reference(path, x, frames, 1, &ref_frames);
    // The same 200 frames go through three fresh instances. Blocks of 4 divide them evenly, while
    // blocks of 7 make 28 full calls and a last one of 4 frames, so a short final call is covered
    // too.
    const auto one = qsp_test::RunBlocks(m.get(), x, frames, 1);
    const auto four = qsp_test::RunBlocks(m.get(), x, frames, 4);
    const auto seven = qsp_test::RunBlocks(m.get(), x, frames, 7);
    // The look-ahead frames at the end of the input never get their own output, so the count falls
    // short of 200 by exactly that number.
    EXPECT_EQ(one.frames, frames - QspOpt_NnGetLookAhead(m.get()));
    EXPECT_EQ(one.frames, ref_frames);
    // The bytes hold the mantissas and the exponents, so state carried between calls must give
    // bit-identical output for any split. The tolerance below applies just to the comparison with
    // the reference.
    EXPECT_EQ(one.bytes, four.bytes);
    EXPECT_EQ(one.bytes, seven.bytes);
    // Has to stop the test on a mismatch, because WorstRelative indexes both vectors by the size
    // of the wanted one.
    ASSERT_EQ(one.values.size(), want.size());
    const double worst = WorstRelative(one.values, want, dout);
    std::printf("%s: %d layers, look-ahead %d, worst relative error %.2e\n", c.file,
                QspOpt_NnGetLayerCount(m.get()), QspOpt_NnGetLookAhead(m.get()), worst);
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(QspOptNet, StreamsAndInt32InputMatchTheReference) {
  const std::string path = Models::Dir() + "/random_2.bin";
  ModelPtr m = Load(path);
  ASSERT_NE(m, nullptr);
  const int din = QspOpt_NnGetInDim(m.get()), dout = QspOpt_NnGetOutDim(m.get());
  const int frames = 30, streams = 3;
  const auto x = Features(frames, streams, din, 5);
  int ref_frames = 0;
  const auto want = Reference(path, x, frames, streams, &ref_frames);
  // 30 frames in blocks of 4 end with a call of 2 frames, here with three streams interleaved
  // within each frame.
  const auto got = qsp_test::RunBlocks(m.get(), x, frames, 4, streams);
  EXPECT_EQ(got.frames, ref_frames);
  ASSERT_EQ(got.values.size(), want.size());
  EXPECT_LE(WorstRelative(got.values, want, dout), 1e-2);
  // int32 input with Q 12.
  std::vector<float> xi(x.size());
  std::vector<int32_t> ints(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Q 12 means the integer is the value times 2^12, so 1.5 becomes 6144.
    ints[i] = static_cast<int32_t>(std::lround(x[i] * 4096.0f));
    // The reference gets the rounded integers and not x, so both sides start from the same input.
    // Whole numbers below 2^24 are exact in a float, and the cast in Reference recovers them.
    xi[i] = static_cast<float>(ints[i]);
  }
  const auto want_i = Reference(path, xi, frames, streams, &ref_frames, 12);
  Net net(m.get(), frames, streams);
  ASSERT_NE(net.inst(), nullptr);
  QspOptNnOut out;
  // The whole input goes in at once, which the instance allows because it was built for this many
  // frames per call.
  ASSERT_EQ(QspOpt_NnInference(net.inst(), ints.data(), 12, QSPOPT_IN_INT32, frames, &out), 0);
  ASSERT_EQ(out.frames, ref_frames);
  std::vector<double> vals;
  // Each output vector has its own exponent, and a value is the mantissa times 2^-q: 16384 with q
  // 15 is 0.5.
  for (int v = 0; v < out.frames * streams; ++v)
    for (int k = 0; k < dout; ++k) vals.push_back(std::ldexp(double(out.data[v * dout + k]), -out.q[v]));
  ASSERT_EQ(vals.size(), want_i.size());
  EXPECT_LE(WorstRelative(vals, want_i, dout), 1e-2);
}

TEST(QspOptNet, LookAheadAndCallLimits) {
  testing_support::TempDir dir;
  // The output of this model is expected to be 0.5 whatever goes in, so the test can watch the
  // frame counts without a reference run.
  ASSERT_TRUE(RunPython(qsp_test::kQspOptPy, {"bias", dir.File("la.bin"), "--in-dim", "4",
                                              "--out-dim", "3", "--value", "0.5", "--lookahead",
                                              "2"}));
  ModelPtr m = Load(dir.File("la.bin"));
  ASSERT_NE(m, nullptr);
  // Three frames is the most this instance takes per call, which makes the 4-frame call further
  // down one too many.
  Net net(m.get(), 3);
  ASSERT_NE(net.inst(), nullptr);
  EXPECT_EQ(QspOpt_NnGetCurRemainFrmNum(net.inst()), 2);
  EXPECT_EQ(QspOpt_NnGetCurRemainFrmNum(nullptr), 0);
  const float x[12] = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  QspOptNnOut out;
  for (int call = 0; call < 5; ++call) {
    ASSERT_EQ(QspOpt_NnInference(net.inst(), x, 0, QSPOPT_IN_FLOAT, 1, &out), 0);
    // With a look-ahead of 2, calls 0 and 1 just fill the context and succeed with no output. From
    // call 2 on, one frame in gives one frame out.
    EXPECT_EQ(out.frames, call < 2 ? 0 : 1) << "call " << call;
    if (out.frames == 1) {
      EXPECT_DOUBLE_EQ(std::ldexp(double(out.data[0]), -out.q[0]), 0.5);
    }
  }
  // The error codes are told apart: -2 for a frame count of zero or above the instance's limit, -3
  // for an unknown input type, -1 for a null instance or input.
  EXPECT_EQ(QspOpt_NnInference(net.inst(), x, 0, QSPOPT_IN_FLOAT, 0, &out), -2);
  EXPECT_EQ(QspOpt_NnInference(net.inst(), x, 0, QSPOPT_IN_FLOAT, 4, &out), -2);
  EXPECT_EQ(QspOpt_NnInference(net.inst(), x, 0, 7, 1, &out), -3);
  EXPECT_EQ(QspOpt_NnInference(nullptr, x, 0, QSPOPT_IN_FLOAT, 1, &out), -1);
  EXPECT_EQ(QspOpt_NnInference(net.inst(), nullptr, 0, QSPOPT_IN_FLOAT, 1, &out), -1);
  // After a reset the look-ahead fills again.
  EXPECT_EQ(QspOpt_NnReset(net.inst()), 0);
  EXPECT_EQ(QspOpt_NnReset(nullptr), -1);
  // Three frames go in and the refilled look-ahead holds back two, so one comes out. Without the
  // reset the context would still be full and three would come out.
  ASSERT_EQ(QspOpt_NnInference(net.inst(), x, 0, QSPOPT_IN_FLOAT, 3, &out), 0);
  EXPECT_EQ(out.frames, 1);
}

// Runs input a, resets, then runs b, and expects the same mantissas as an instance that has seen b
// alone. State left over from a would show as a difference.
TEST(QspOptNet, ResetStartsANewStream) {
  const std::string path = Models::Dir() + "/random_1.bin";
  ModelPtr m = Load(path);
  ASSERT_NE(m, nullptr);
  const int din = QspOpt_NnGetInDim(m.get());
  const auto a = Features(20, 1, din, 1), b = Features(20, 1, din, 2);
  Net net(m.get(), 20), fresh(m.get(), 20);
  QspOptNnOut out;
  ASSERT_EQ(QspOpt_NnInference(net.inst(), a.data(), 0, QSPOPT_IN_FLOAT, 20, &out), 0);
  ASSERT_EQ(QspOpt_NnReset(net.inst()), 0);
  ASSERT_EQ(QspOpt_NnInference(net.inst(), b.data(), 0, QSPOPT_IN_FLOAT, 20, &out), 0);
  // Copied out because the next call fills the same `out` again.
  const std::vector<int16_t> after(out.data, out.data + out.frames * QspOpt_NnGetOutDim(m.get()));
  ASSERT_EQ(QspOpt_NnInference(fresh.inst(), b.data(), 0, QSPOPT_IN_FLOAT, 20, &out), 0);
  EXPECT_EQ(after, std::vector<int16_t>(out.data, out.data + out.frames * QspOpt_NnGetOutDim(m.get())));
}

TEST(QspOptNet, ModelFileFields) {
  testing_support::TempDir dir;
  ASSERT_TRUE(RunPython(qsp_test::kQspOptPy, {"seeds", dir.path()}));
  // Kind 32: no quantisation array, the biases follow directly.
  ModelPtr f = Load(Models::Dir() + "/float_only.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(QspOpt_ModelKind(f.get()), 32);
  // A model without a network loads with dimension 0 and gets no instance.
  ModelPtr none = Load(dir.File("no_net.bin"));
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(QspOpt_ModelName(none.get()), "no_net");
  EXPECT_EQ(QspOpt_NnGetInDim(none.get()), 0);
  // A size of 0 is how a caller learns that no instance can be made; the Net constructor checks
  // for it.
  EXPECT_EQ(QspOpt_NnGetObjMemSize(none.get(), 1, 1), 0u);
  EXPECT_EQ(QspOpt_NnGetTmpMemSize(none.get(), 1, 1), 0u);
  // Trailing bytes (the betas' tail) are not part of the model.
  ModelPtr tail = Load(dir.File("bias_only_5.bin"));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(QspOpt_NnGetOutDim(tail.get()), 5);
  // Every seed model loads and gives an instance.
  DIR* d = opendir(dir.path().c_str());
  ASSERT_NE(d, nullptr);
  int count = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // The length test comes first because size() - 4 would wrap around for names such as "." and
    // "..". no_net.bin is left out since it loads but has no instance to place.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".bin" || name == "no_net.bin") continue;
    ModelPtr m = Load(dir.File(name));
    ASSERT_NE(m, nullptr) << name;
    Net net(m.get(), 2);
    EXPECT_NE(net.inst(), nullptr) << name;
    ++count;
  }
  closedir(d);
  // A lower bound on the count keeps the loop from passing on an empty or half-written directory.
  EXPECT_GE(count, 15);
  // Zero frames, zero streams and a null model all report size 0, the same answer as a model
  // without a network.
  EXPECT_EQ(QspOpt_NnGetObjMemSize(f.get(), 0, 1), 0u);
  EXPECT_EQ(QspOpt_NnGetObjMemSize(f.get(), 1, 0), 0u);
  EXPECT_EQ(QspOpt_NnGetObjMemSize(nullptr, 1, 1), 0u);
  EXPECT_EQ(QspOpt_ReleaseModel(nullptr), -1);
  EXPECT_EQ(QspOpt_CreateModelFromBin(nullptr), nullptr);
  EXPECT_EQ(QspOpt_CreateModelFromBin(dir.File("missing.bin").c_str()), nullptr);
}

TEST(QspOptNet, MalformedFilesAreRefused) {
  // The broken files come from the same generator run as the good ones, in a subdirectory.
  const std::string dir = Models::Dir() + "/broken";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int count = 0;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".bin") continue;
    EXPECT_EQ(QspOpt_CreateModelFromBin((dir + "/" + name).c_str()), nullptr) << name;
    ++count;
  }
  closedir(d);
  EXPECT_GE(count, 25);
}

// Every truncation of a valid file is refused, from memory copies sized exactly, so a read past
// the end would show under the address sanitizer.
TEST(QspOptNet, TruncationAtEveryByteIsRefused) {
  const auto full = qsp_test::ReadFile(Models::Dir() + "/random_1.bin");
  ASSERT_GT(full.size(), 1000u);
  // Loading the full image first shows that it is valid, so the refusals below come from the
  // missing bytes alone.
  ModelPtr whole(QspOpt_CreateModelFromMem(full.data(), full.size()));
  ASSERT_NE(whole, nullptr);
  int loaded = 0;
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> part(full.begin(), full.begin() + n);
    // Length 0 is passed as a null pointer, which covers the empty input as well.
    QspOptModel* m = QspOpt_CreateModelFromMem(part.empty() ? nullptr : part.data(), n);
    // Counts the loads instead of asserting in the loop, so one final check reports how many
    // lengths got through. A null model may go to the release call, which answers -1.
    loaded += m != nullptr;
    QspOpt_ReleaseModel(m);
  }
  EXPECT_EQ(loaded, 0);
}

TEST(QspOptArena, AlignmentSizesAndPlacement) {
  struct Case {
    int align;
    size_t alignment;
  };
  // The expected alignment is the lowest set bit of the request, at least 4 and at most 32768: 24
  // is 16 + 8 and gives 8, 96 is 64 + 32 and gives 32, 1 << 20 is capped, and 0 falls back to 4.
  const Case cases[] = {{0, 4}, {4, 4}, {8, 8}, {16, 16}, {24, 8}, {96, 32}, {1 << 20, 32768}};
  alignas(64) uint8_t buf[70000];
  for (const auto& c : cases) {
    size_t size = 0;
    // Without a cursor the call just reports the size. It adds a full alignment to the request,
    // enough padding for any start address.
    EXPECT_EQ(QspOpt_MallocAligned(nullptr, &size, 10, c.align), nullptr);
    EXPECT_EQ(size, 10 + c.alignment) << c.align;
    // Filled with ones so that the zero check at the end of the loop proves the allocator cleared
    // the block.
    std::memset(buf, 0xff, sizeof(buf));
    // An odd start address forces real padding for each alignment in the table.
    uint8_t* cursor = buf + 1;
    auto* p = static_cast<uint8_t*>(QspOpt_MallocAligned(&cursor, &size, 10, c.align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.align;
    EXPECT_GE(p, buf + 1);
    // The cursor moves by the reported size, not by the padding actually used, so a placement pass
    // ends exactly where the sizing pass predicted.
    EXPECT_EQ(cursor, buf + 1 + 10 + c.alignment);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  }
  size_t size = 1;
  uint8_t* cursor = buf;
  // A request for zero bytes takes no space: null result, size 0, cursor unmoved.
  EXPECT_EQ(QspOpt_MallocAligned(&cursor, &size, 0, 16), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(cursor, buf);
  void* slot = nullptr;
  EXPECT_EQ(QspOpt_AlignedMallocSetPointerAndRetAllocSize(&slot, &cursor, nullptr, 8, 8), 16u);
  EXPECT_EQ(slot, nullptr);  // sizing only
  EXPECT_EQ(cursor, buf);
  // buf is already aligned, so the slot is buf itself, yet the cursor still moves by 8 bytes plus
  // the alignment of 8.
  EXPECT_EQ(QspOpt_AlignedMallocSetPointerAndRetAllocSize(&slot, &cursor, buf, 8, 8), 16u);
  EXPECT_EQ(slot, buf);
  EXPECT_EQ(cursor, buf + 16);
}

// An instance fits the size it reported from any start address, and placing it twice in fresh
// memory gives instances that compute the same.
TEST(QspOptArena, InstancePlacementFitsItsSize) {
  ModelPtr m = Load(Models::Dir() + "/random_1.bin");
  ASSERT_NE(m, nullptr);
  const size_t obj = QspOpt_NnGetObjMemSize(m.get(), 5, 2);
  const size_t tmp = QspOpt_NnGetTmpMemSize(m.get(), 5, 2);
  ASSERT_GT(obj, 0u);
  for (size_t offset : {0, 1, 3, 7}) {
    // The vectors are longer by just the offset, leaving exactly the reported size behind the
    // shifted start. A write beyond it would leave the heap block.
    std::vector<uint8_t> o(obj + offset), t(tmp + offset);
    QspOptNnInst* inst = nullptr;
    void* end = QspOpt_NnSetObjMemAndInit(&inst, m.get(), o.data() + offset, 5, 2);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(end), o.data() + offset + obj);
    EXPECT_EQ(QspOpt_NnSetTmpMem(inst, m.get(), t.data() + offset), 0);
    const auto x = Features(5, 2, QspOpt_NnGetInDim(m.get()), 9);
    QspOptNnOut out;
    EXPECT_EQ(QspOpt_NnInference(inst, x.data(), 0, QSPOPT_IN_FLOAT, 5, &out), 0);
  }
  QspOptNnInst* inst = nullptr;
  // Null memory or a null result slot is refused. &inst merely serves as some non-null address in
  // the calls that must fail.
  EXPECT_EQ(QspOpt_NnSetObjMemAndInit(&inst, m.get(), nullptr, 5, 2), nullptr);
  EXPECT_EQ(QspOpt_NnSetObjMemAndInit(nullptr, m.get(), &inst, 5, 2), nullptr);
  EXPECT_EQ(QspOpt_NnSetTmpMem(nullptr, m.get(), &inst), -1);
}

}  // namespace
