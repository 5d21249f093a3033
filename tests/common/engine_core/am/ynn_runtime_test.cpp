/*
 * Checks the column-major runtime matrices, the windows that borrow from them, their serialised
 * records and the circular buffer of frames built on them. Fill gives elements values that follow
 * from row and column, so a misplaced element shows up as a wrong number after a resize, copy or
 * read-back. The tests read public fields such as stride_, capacity_ and start_ directly, which
 * makes storage layout part of what is pinned here, not just element values. Records are compared
 * against bytes assembled by hand, and truncated or oversized ones must be refused without
 * changing the target.
 */
#include "common/engine_core/am/ynn_runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/engine_core/util/serialize_helper.h"
#include "support/runtime_log_capture.h"
#include "ynn_test_util.h"

namespace {

using quor::SerializeHelper;
using quor::ynnFloat16RuntimeMatrix;
using quor::ynnFloat16RuntimeMatrixView;
using quor::ynnFloat8RuntimeMatrix;
using quor::ynnFloat8RuntimeMatrixView;
using quor::ynnFloatRuntimeMatrix;
using quor::ynnFloatRuntimeMatrixCircularBuffer;
using quor::ynnFloatRuntimeMatrixView;
using testing_support::RuntimeLogCapture;
using ynn_test::Le32;

// Passes the size explicitly, so zero bytes inside a record are kept and not taken as the end of a
// string.
std::string Bytes(const SerializeHelper& h) { return std::string(h.Data(), h.Size()); }

// Encodes the position in the value: with base 1, element (2, 1) is 1 + 10 + 2 = 13. Values stay
// distinct as long as there are no more than ten rows.
void Fill(ynnFloatRuntimeMatrix& m, float base) {
  for (size_t c = 0; c < m.num_cols_; ++c) {
    for (size_t r = 0; r < m.num_rows_; ++r) m(r, c) = base + 10.0f * c + r;
  }
}

// stride is counted in elements, while capacity_ is counted in bytes and covers the three columns
// allocated here.
template <typename M>
void ExpectStride(unsigned long rows, unsigned long stride, unsigned long elem) {
  M m(rows, 3);
  EXPECT_EQ(m.stride_, stride) << rows;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.data_) % 16, 0u);
  // Five floats take 20 bytes: (20 + 15) / 16 * 16 = 32, so the stride is 8 elements and three
  // columns need 96 bytes. A single row still reserves 16 bytes per column, although its stride is
  // 1.
  const unsigned long rounded = (rows * elem + 15) / 16 * 16;
  EXPECT_EQ(m.capacity_, 3 * rounded);
}

TEST(RuntimeMatrix, StrideIsRowsRoundedToSixteenBytesExceptOneRow) {
  ExpectStride<ynnFloatRuntimeMatrix>(1, 1, 4);
  ExpectStride<ynnFloatRuntimeMatrix>(3, 4, 4);
  ExpectStride<ynnFloatRuntimeMatrix>(4, 4, 4);
  ExpectStride<ynnFloatRuntimeMatrix>(5, 8, 4);
  // Nine 2-byte elements fill 18 bytes, which round up to 32, or 16 elements.
  ExpectStride<quor::ynnShortRuntimeMatrix>(9, 16, 2);
  ExpectStride<quor::ynnShortRuntimeMatrix>(8, 8, 2);
  ExpectStride<quor::ynnUnsignedCharRuntimeMatrix>(17, 32, 1);
  ExpectStride<quor::ynnUnsignedCharRuntimeMatrix>(1, 1, 1);
  ynnFloatRuntimeMatrix m(2, 3);
  // A new matrix must read as zero before anything is written to it.
  for (size_t c = 0; c < 3; ++c) {
    for (size_t r = 0; r < 2; ++r) EXPECT_EQ(m(r, c), 0.0f);
  }
}

TEST(RuntimeMatrix, ZeroShapeKeepsStorage) {
  ynnFloatRuntimeMatrix m(4, 4);
  float* data = m.data_;
  const uint64_t capacity = m.capacity_;
  // The shape is set through the fields and then applied by alloc(). One zero dimension empties
  // both, so the 5 columns become 0 too, but the buffer stays with the matrix for later use.
  m.num_rows_ = 0;
  m.num_cols_ = 5;
  m.alloc();
  EXPECT_EQ(m.num_rows_, 0u);
  EXPECT_EQ(m.num_cols_, 0u);
  EXPECT_EQ(m.stride_, 0u);
  EXPECT_EQ(m.data_, data);
  EXPECT_EQ(m.capacity_, capacity);
}

TEST(RuntimeMatrix, GrowingColumnsKeepsColumnsAndZeroesNewSpace) {
  ynnFloatRuntimeMatrix m(3, 2);
  Fill(m, 1.0f);
  // Seven columns of 16 bytes exceed the 32 bytes held, so the storage has to grow. The stride
  // stays 4, and the old columns must keep their values.
  m.Resize(3, 7);
  for (size_t c = 0; c < 2; ++c) {
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(m(r, c), 1.0f + 10.0f * c + r);
  }
  for (size_t c = 2; c < 7; ++c) {
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(m(r, c), 0.0f);
  }
  // A shape change within the capacity allocates nothing and keeps the bytes.
  float* data = m.data_;
  // Needs 32 bytes of the 112 now held. Three and four rows share stride 4, so element (0, 1)
  // still sits at offset 4 and reads 1 + 10 = 11.
  m.Resize(4, 2);
  EXPECT_EQ(m.data_, data);
  EXPECT_EQ(m(0, 1), 11.0f);  // column 1 of the stride-4 layout is where it was
}

TEST(RuntimeMatrix, CopiesAreDeepAndSkipThePadding) {
  ynnFloatRuntimeMatrix a(3, 4);
  Fill(a, 0.5f);
  ynnFloatRuntimeMatrix b(a);
  // Starts out larger than the source, so the assignment has to replace an existing shape and not
  // only fill an empty matrix.
  ynnFloatRuntimeMatrix c(9, 9);
  c = a;
  EXPECT_NE(b.data_, a.data_);
  for (const ynnFloatRuntimeMatrix* m : {&b, &c}) {
    ASSERT_EQ(m->num_rows_, 3u);
    ASSERT_EQ(m->num_cols_, 4u);
    for (size_t col = 0; col < 4; ++col) {
      for (size_t r = 0; r < 3; ++r) EXPECT_EQ((*m)(r, col), a(r, col));
    }
  }
  // The moved-from matrix must report no rows, since its contents now belong to the new one.
  ynnFloatRuntimeMatrix moved(std::move(b));
  EXPECT_EQ(moved(2, 3), a(2, 3));
  EXPECT_EQ(b.num_rows_, 0u);

  ynnFloatRuntimeMatrix src(5, 3);
  Fill(src, -20.0f);
  ynnFloat8RuntimeMatrix q8;
  q8.quantize(src, 0, 0.0f);
  ynnFloat8RuntimeMatrix copy8(q8);
  // The column sums are a separate allocation. The copy needs its own array with equal contents,
  // or two matrices would share one buffer.
  ASSERT_NE(copy8.col_sums_, nullptr);
  EXPECT_NE(copy8.col_sums_, q8.col_sums_);
  EXPECT_EQ(copy8.col_sums_[2], q8.col_sums_[2]);
  EXPECT_EQ(copy8.min_, q8.min_);
  EXPECT_EQ(copy8.step_, q8.step_);
  ynnFloat16RuntimeMatrix q16;
  q16.quantize(src, 1);
  ynnFloat16RuntimeMatrix copy16;
  // Covers assignment, where the 8-bit case above covers copy construction; scale_ and range_ have
  // to travel with the codes.
  copy16 = q16;
  EXPECT_EQ(copy16.scale_, q16.scale_);
  EXPECT_EQ(copy16.range_, q16.range_);
  EXPECT_EQ(copy16(4, 2), q16(4, 2));
}

TEST(RuntimeMatrix, ElementWiseMembers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ynnFloatRuntimeMatrix m(3, 2);
  m(0, 0) = 1.0f;
  m(1, 0) = -2.0f;
  // NaN compares false with everything, so the clamps need a defined outcome for it: both the
  // floor and the ceiling turn it into the limit, 0.5.
  m(2, 0) = nan;
  m(0, 1) = 5.0f;
  m(1, 1) = std::exp(2.0f);
  m(2, 1) = 0.25f;
  // Separate copies keep m unclamped for the Log check at the end.
  ynnFloatRuntimeMatrix floor = m, ceiling = m;
  floor.ApplyFloor(0.5f);
  ceiling.ApplyCeiling(0.5f);
  EXPECT_EQ(floor(0, 0), 1.0f);
  EXPECT_EQ(floor(1, 0), 0.5f);
  EXPECT_EQ(floor(2, 0), 0.5f);
  EXPECT_EQ(floor(2, 1), 0.5f);
  EXPECT_EQ(ceiling(0, 0), 0.5f);
  EXPECT_EQ(ceiling(1, 0), -2.0f);
  EXPECT_EQ(ceiling(2, 0), 0.5f);
  EXPECT_EQ(ceiling(2, 1), 0.25f);
  m.Log();
  EXPECT_EQ(m(0, 0), 0.0f);
  // exp and log both round, so this result is compared within a few units in the last place, while
  // log(1) is exactly 0.
  EXPECT_FLOAT_EQ(m(1, 1), 2.0f);
}

// ---- blobs ------------------------------------------------------------------------------------

std::string LeF(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Pins the record layout: row count, column count, then the elements column by column without the
// stride padding.
TEST(RuntimeMatrixBlob, GoldenBytesOfTheThreeKinds) {
  ynnFloatRuntimeMatrix f(2, 3);
  Fill(f, 1.0f);
  SerializeHelper out(1024);
  f.Serialize(out);
  // Two rows have a stride of 4 floats in memory, yet the record holds 2 * 3 * 4 = 24 bytes of
  // elements after the 8-byte header.
  std::string expected = Le32(2) + Le32(3);
  for (size_t c = 0; c < 3; ++c) expected += LeF(f(0, c)) + LeF(f(1, c));
  EXPECT_EQ(Bytes(out), expected);
  EXPECT_EQ(out.Size(), 8u + 24u);

  ynnFloat16RuntimeMatrix q;
  q.quantize(f, 0);
  SerializeHelper out16(1024);
  q.Serialize(out16);
  // Six 2-byte codes make 12 bytes, followed by two floats for the quantiser.
  ASSERT_EQ(out16.Size(), 8u + 12u + 8u);
  std::string codes;
  // Four bytes are the two 16-bit codes of one column; reading through Col(c) steps over the
  // padding.
  for (size_t c = 0; c < 3; ++c) codes += std::string(reinterpret_cast<const char*>(q.Col(c)), 4);
  EXPECT_EQ(Bytes(out16), Le32(2) + Le32(3) + codes + LeF(q.range_) + LeF(q.scale_));

  ynnFloat8RuntimeMatrix q8;
  q8.quantize(f, 0, 0.0f);
  SerializeHelper out8(1024);
  q8.Serialize(out8);
  // One byte per element and nothing after it: 14 bytes leave no room for min_, step_ or the
  // column sums.
  EXPECT_EQ(out8.Size(), 8u + 6u);
}

TEST(RuntimeMatrixBlob, RoundTripAndRefusals) {
  ynnFloatRuntimeMatrix f(5, 3);
  Fill(f, 2.0f);
  ynnFloat16RuntimeMatrix q;
  q.quantize(f, 2);
  SerializeHelper out(1024);
  // Two records go back to back into one buffer, so each Deserialize must consume exactly its own
  // bytes for the second to be read correctly.
  f.Serialize(out);
  q.Serialize(out);
  const std::string bytes = Bytes(out);

  SerializeHelper in(1024);
  in.Serialize(bytes.data(), bytes.size());
  ynnFloatRuntimeMatrix g;
  ynnFloat16RuntimeMatrix r;
  ASSERT_TRUE(g.Deserialize(in));
  ASSERT_TRUE(r.Deserialize(in));
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(g(4, 2), f(4, 2));
  EXPECT_EQ(r(3, 1), q(3, 1));
  EXPECT_EQ(r.scale_, q.scale_);

  // Every shorter record is refused and leaves the target as it was.
  const size_t float_blob = 8 + 15 * 4;
  // The second record takes 8 + 30 + 8 = 46 bytes, so the lengths 0 to 45 are tried, cutting
  // through the header, the codes and the trailing floats.
  for (size_t len = 0; len < bytes.size() - float_blob; ++len) {
    SerializeHelper cut(1024);
    cut.Serialize(bytes.data() + float_blob, len);
    ynnFloat16RuntimeMatrix target;
    // A marker value: it would change if a failed read had already stored part of the record.
    target.scale_ = 7.0f;
    EXPECT_FALSE(target.Deserialize(cut)) << len;
    EXPECT_EQ(target.num_rows_, 0u);
    EXPECT_EQ(target.scale_, 7.0f);
    // The read position must be back at the start after a refusal, even if the counts had been
    // readable.
    EXPECT_EQ(cut.ReadPosition(), 0u);
  }
  // Counts whose product overflows or exceeds the bytes: nothing is allocated.
  for (uint32_t rows : {0xFFFFFFFFu, 0x10000u}) {
    // In 32-bit arithmetic 0xFFFFFFFF * 0xFFFFFFFF wraps to 1, and one float would fit in the 64
    // bytes that follow. The size check has to notice the real product.
    SerializeHelper huge(1024);
    huge.Serialize(rows);
    huge.Serialize(0xFFFFFFFFu);
    huge.Serialize(std::string(64, 'x').data(), 64);
    ynnFloatRuntimeMatrix target;
    EXPECT_FALSE(target.Deserialize(huge));
    EXPECT_EQ(target.capacity_, 0u);
  }
}

TEST(RuntimeMatrixBlob, DenseBaseWritesTheSameBytes) {
  // The base type packs its columns without padding, so column c starts at c * 2 here, while the
  // derived matrix uses a stride of 4. The records must still be identical.
  quor::ynnRuntimeMatrixBase<float> dense;
  dense.num_rows_ = 2;
  dense.num_cols_ = 3;
  dense.alloc();
  for (int i = 0; i < 6; ++i) dense.data_[i] = static_cast<float>(i) + 1.0f;
  ynnFloatRuntimeMatrix f(2, 3);
  Fill(f, 0.0f);
  for (size_t c = 0; c < 3; ++c) {
    for (size_t r = 0; r < 2; ++r) f(r, c) = dense.data_[c * 2 + r];
  }
  SerializeHelper a(64), b(64);
  dense.Serialize(a);
  f.Serialize(b);
  EXPECT_EQ(Bytes(a), Bytes(b));
  SerializeHelper in(64);
  in.Serialize(a.Data(), a.Size());
  quor::ynnRuntimeMatrixBase<float> back;
  ASSERT_TRUE(back.Deserialize(in));
  // Index 5 is row 1 of column 2, the last element written.
  EXPECT_EQ(back.data_[5], 6.0f);
}

// ---- views ------------------------------------------------------------------------------------

TEST(RuntimeMatrixView, WindowsAddressTheSource) {
  ynnFloatRuntimeMatrix m(6, 5);
  Fill(m, 0.0f);
  {
    ynnFloatRuntimeMatrixView v(m);
    v.ColView(1, 3);
    EXPECT_EQ(v.num_cols_, 3u);
    EXPECT_EQ(v.num_rows_, 6u);
    EXPECT_EQ(v(2, 0), m(2, 1));
    // A capacity of 0 goes with borrowed storage: the view has no bytes of its own.
    EXPECT_EQ(v.capacity_, 0u);
    // Each window is taken from the source, not from the previous window, so the column offset 1
    // set above no longer applies.
    v.RowView(2, 3);
    EXPECT_EQ(v.num_rows_, 3u);
    EXPECT_EQ(v(0, 0), m(2, 0));  // rows of the source's first columns
    // The arguments are first column, column count, first row, row count. View element (1, 1) is
    // therefore source element (5, 4), or 40 + 5 = 45.
    v.ColRowView(3, 2, 4, 2);
    EXPECT_EQ(v(1, 1), m(5, 4));
    v(0, 0) = -1.0f;  // writes through
    EXPECT_EQ(m(4, 3), -1.0f);
  }
  EXPECT_EQ(m(5, 4), 45.0f);  // the source outlives its view untouched
}

TEST(RuntimeMatrixView, FailedRangeLogsAndIsEmpty) {
  ynnFloatRuntimeMatrix m(4, 4);
  struct Case {
    int kind;  // 0 ColView, 1 RowView, 2 ColRowView (column), 3 ColRowView (row)
    const char* text;
  };
  for (const Case& c :
       {Case{0, "requested column out of range"}, Case{1, "requested row out of range"},
        Case{2, "requested column out of range"}, Case{3, "requested row out of range"}}) {
    // A fresh capture for each case, so a message logged by an earlier case cannot satisfy this
    // one.
    RuntimeLogCapture log;
    ynnFloatRuntimeMatrixView v(m);
    // Columns 2 to 4 of a matrix whose last column is 3: 2 + 3 = 5 exceeds 4.
    if (c.kind == 0) v.ColView(2, 3);
    if (c.kind == 1) v.RowView(3, 2);
    // The start alone is out of range here; asking for zero columns does not excuse it.
    if (c.kind == 2) v.ColRowView(5, 0, 0, 1);
    if (c.kind == 3) v.ColRowView(0, 1, 1, 4);
    EXPECT_TRUE(log.Contains(c.text)) << c.kind;
    EXPECT_EQ(v.num_rows_, 0u);
    EXPECT_EQ(v.num_cols_, 0u);
  }
  // A huge start does not wrap around the check.
  ynnFloatRuntimeMatrixView v(m);
  // ~0ul + 2 wraps to 1, which a check on start + count would accept as within 4 columns.
  v.ColView(~0ul, 2);
  EXPECT_EQ(v.num_cols_, 0u);
}

TEST(RuntimeMatrixView, QuantisedViewsCarryQuantiserAndColumnSums) {
  ynnFloatRuntimeMatrix f(5, 6);
  Fill(f, -3.0f);
  ynnFloat8RuntimeMatrix q8;
  q8.quantize(f, 0, 0.0f);
  ynnFloat8RuntimeMatrixView v8(q8);
  v8.ColView(2, 3);
  // The sums pointer moves with the window, so index 0 of the view is the sum of source column 2.
  EXPECT_EQ(v8.col_sums_, q8.col_sums_ + 2);
  EXPECT_EQ(v8.step_, q8.step_);
  EXPECT_EQ(v8(1, 0), q8(1, 2));
  ynnFloat16RuntimeMatrix q16;
  q16.quantize(f, 0);
  ynnFloat16RuntimeMatrixView v16(q16);
  v16.ColView(5, 1);
  EXPECT_EQ(v16.scale_, q16.scale_);
  EXPECT_EQ(v16(4, 0), q16(4, 5));
}

TEST(RuntimeMatrixView, GrowingAViewNeverFreesTheSource) {
  ynnFloatRuntimeMatrix m(4, 2);
  Fill(m, 1.0f);
  {
    ynnFloatRuntimeMatrixView v(m);
    // An 8 by 8 shape cannot fit in the borrowed 4 by 2 storage. Freeing or growing the source's
    // buffer here would break m, which is still in use.
    v.Resize(8, 8);  // the view takes storage of its own
    EXPECT_NE(v.data_, m.data_);
    v.ColView(1, 1);  // and lets it go when it borrows again
    EXPECT_EQ(v.data_, m.Col(1));
  }
  EXPECT_EQ(m(3, 1), 14.0f);
}

// ---- frame ring -------------------------------------------------------------------------------

std::vector<float> FrameOf(float v, size_t dim) { return std::vector<float>(dim, v); }

TEST(FrameRing, PushGetPopInOrder) {
  ynnFloatRuntimeMatrixCircularBuffer ring(3, 4);
  ynnFloatRuntimeMatrix out;
  // Reading an empty ring is not an error: it returns 0 and gives the output an empty shape.
  EXPECT_EQ(ring.GetNFrames(5, out), 0u);
  EXPECT_EQ(out.num_rows_, 0u);
  EXPECT_EQ(out.num_cols_, 0u);
  EXPECT_EQ(ring.start_, ynnFloatRuntimeMatrixCircularBuffer::kNoFrame);
  // The vector dies at the end of the statement, so the ring must copy the frame and not keep the
  // pointer.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(i, 3).data(), 3));
  EXPECT_FALSE(ring.PushbackOneColumn(FrameOf(9, 3).data(), 3));  // full
  EXPECT_EQ(ring.PopNFrames(2, out), 2u);
  EXPECT_EQ(out(0, 0), 0.0f);
  EXPECT_EQ(out(2, 1), 1.0f);
  EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(4, 3).data(), 3));
  // The ring holds 3 of 4 frames, so only the length can cause this refusal.
  EXPECT_FALSE(ring.PushbackOneColumn(FrameOf(5, 2).data(), 2));  // wrong dimension
  EXPECT_EQ(ring.count_, 3u);
  // A request beyond the count is cut to what is held. Frame 4 was stored in column 0 after
  // wrapping, yet comes out last.
  EXPECT_EQ(ring.GetNFrames(10, out), 3u);
  EXPECT_EQ(out(1, 0), 2.0f);
  EXPECT_EQ(out(1, 2), 4.0f);
  EXPECT_EQ(ring.count_, 3u);
  EXPECT_EQ(ring.PopNFrames(3, out), 3u);
  EXPECT_EQ(ring.count_, 0u);
  EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(7, 3).data(), 3));
  EXPECT_EQ(ring.start_, 0u);  // an emptied ring starts over
  EXPECT_EQ(ring.end_, 1u);
}

TEST(FrameRing, DefaultRingRefusesEveryPush) {
  ynnFloatRuntimeMatrixCircularBuffer ring;
  EXPECT_FALSE(ring.PushbackOneColumn(FrameOf(1, 0).data(), 0));
  EXPECT_FALSE(ring.PushbackOneColumn(FrameOf(1, 2).data(), 2));
  EXPECT_EQ(ring.Capacity(), 0u);
}

TEST(FrameRing, GrowingAWrappedRingMovesTheFrontPart) {
  // Capacity 4 holding frames in columns 2, 3, 0, 1: full, start 2, end 2.
  ynnFloatRuntimeMatrixCircularBuffer ring(2, 4);
  ynnFloatRuntimeMatrix out;
  for (int i = 0; i < 4; ++i) ring.PushbackOneColumn(FrameOf(i, 2).data(), 2);
  ring.PopNFrames(2, out);
  ring.PushbackOneColumn(FrameOf(4, 2).data(), 2);
  ring.PushbackOneColumn(FrameOf(5, 2).data(), 2);
  // start_ equals end_ in a full ring, so the positions alone do not say how many frames are held;
  // count_ does.
  ASSERT_EQ(ring.start_, 2u);
  ASSERT_EQ(ring.end_, 2u);
  // Asks for 5 columns but gets 6: frames 4 and 5 move from columns 0 and 1 to 4 and 5, directly
  // behind frames 2 and 3. The next write position is then 6, which wraps to 0.
  ring.Reserve(2, 5);
  EXPECT_EQ(ring.Capacity(), 6u);
  EXPECT_EQ(ring.end_, 0u);
  EXPECT_EQ(ring.buffer_(0, 4), 4.0f);
  EXPECT_EQ(ring.buffer_(0, 5), 5.0f);
  ASSERT_EQ(ring.GetNFrames(10, out), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out(1, i), static_cast<float>(i + 2));
  // These go into columns 0 and 1, which the move has freed, and fill the ring again.
  EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(6, 2).data(), 2));
  EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(7, 2).data(), 2));
  EXPECT_FALSE(ring.PushbackOneColumn(FrameOf(8, 2).data(), 2));
  ASSERT_EQ(ring.GetNFrames(10, out), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out(0, i), static_cast<float>(i + 2));
}

TEST(FrameRing, ReserveRules) {
  ynnFloatRuntimeMatrixCircularBuffer ring(2, 3);
  ring.PushbackOneColumn(FrameOf(1, 2).data(), 2);
  ring.PushbackOneColumn(FrameOf(2, 2).data(), 2);
  {
    RuntimeLogCapture log;
    ring.Reserve(3, 8);  // frames held: a new row count is refused
    EXPECT_TRUE(log.Contains("#rows are mismatch, 3 vs. 2"));
    EXPECT_EQ(ring.Rows(), 2u);
    EXPECT_EQ(ring.Capacity(), 3u);
  }
  ring.Reserve(2, 1);  // never shrinks
  EXPECT_EQ(ring.Capacity(), 3u);
  ring.Reserve(2, 5);  // not wrapped: grows in place
  // Exactly the 5 requested, as no front part has to be moved behind the old end.
  EXPECT_EQ(ring.Capacity(), 5u);
  ynnFloatRuntimeMatrix out;
  ASSERT_EQ(ring.GetNFrames(5, out), 2u);
  EXPECT_EQ(out(0, 1), 2.0f);
  // Dropping the frames lifts both limits: the row count may change, and the capacity may fall
  // from 5 to 2.
  ring.Reset();
  ring.Reserve(4, 2);  // empty: any shape
  EXPECT_EQ(ring.Rows(), 4u);
  EXPECT_EQ(ring.Capacity(), 2u);
  EXPECT_TRUE(ring.PushbackOneColumn(FrameOf(3, 4).data(), 4));
}

}  // namespace
