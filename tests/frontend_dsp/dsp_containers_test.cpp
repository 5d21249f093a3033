/*
 * Exercises the padded float and complex containers on cases small enough to work out by hand. The
 * tests build containers through the Make helpers, write elements straight through the data, rows
 * or fibres pointers, run an operation and compare the elements or row addresses that result.
 * Storage is padded to groups of four along the last dimension, so several tests also call
 * PadsZero to see that an operation left the padding at zero. Containers made with the view flag
 * start with null pointers and are aimed at another container's storage before use.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dsp_test_arrays.h"

namespace {

using dsp_test::MakeComplexMatrix;
using dsp_test::MakeMatrix;
using dsp_test::MakeTensor;
using dsp_test::MakeVector;

TEST(DspContainers, OwnedStorageIsPaddedAndZeroed) {
  auto v = MakeVector(5);
  EXPECT_EQ(Vector_size(v.get()), 5);
  EXPECT_EQ(Vector_rawSize(v.get()), 8);
  // Reads past size on purpose: elements 5 to 7 are padding, and they must start at zero too.
  for (int n = 0; n < 8; ++n) EXPECT_EQ(v->data[n], 0.0f);
  auto m = MakeMatrix(3, 5);
  EXPECT_EQ(Matrix_rawSize(m.get()), 24);
  // Five columns round up to a stride of 8, so row 2 starts 2 * 8 = 16 floats after row 0.
  EXPECT_EQ(m->rows[2] - m->rows[0], 16);
  auto t = MakeTensor(2, 3, 6);
  EXPECT_EQ(t->groups, 2);
  // Fibre (i, j) at (i * numcols + j) * 4 * groups.
  EXPECT_EQ(t->fibres[1][2] - t->fibres[0][0], (1 * 3 + 2) * 8);
}

TEST(DspContainers, ViewsOwnNothingUntilPointed) {
  auto v = MakeVector(4, true);
  EXPECT_EQ(v->data, nullptr);
  EXPECT_EQ(v->owned, nullptr);
  auto m = MakeMatrix(2, 3, true);
  EXPECT_EQ(m->rows[0], nullptr);
  auto t = MakeTensor(2, 2, 3, true);
  EXPECT_EQ(t->owned, nullptr);
  EXPECT_EQ(t->fibres[1][1], nullptr);
}

TEST(DspContainers, MatrixSetDataReadsAPaddedBlock) {
  // A 3 x 5 view reads row i at i * 8: a block of 24 floats.
  std::vector<float> block(24);
  for (int n = 0; n < 24; ++n) block[n] = static_cast<float>(n);
  auto m = MakeMatrix(3, 5);
  // After this call the matrix reads the caller's block and owned is null. The block is declared
  // before m, so it is destroyed after it and outlives every read.
  Matrix_setData(m.get(), block.data());
  EXPECT_EQ(m->owned, nullptr);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(m->rows[i][j], static_cast<float>(8 * i + j));
}

// Flag 0 drops the first element and appends the new one; flag 1 drops the last and puts the new
// one in front.
TEST(DspContainers, VectorShiftIn) {
  struct Case {
    int flag;
    std::vector<float> want;
  } cases[] = {{0, {2, 3, 9}}, {1, {9, 1, 2}}};
  for (const auto& c : cases) {
    auto v = MakeVector(3);
    v->data[0] = 1;
    v->data[1] = 2;
    v->data[2] = 3;
    Vector_shiftIn(v.get(), c.flag, 9.0f);
    EXPECT_EQ(std::vector<float>(v->data, v->data + 3), c.want) << "flag " << c.flag;
    // Three elements leave one padding slot in the group of four, which a shift must not fill with
    // a displaced value.
    EXPECT_TRUE(dsp_test::PadsZero(v.get()));
  }
}

// Entry (r, c) holds 10 r + c; each direction's expected layout.
TEST(DspContainers, MatrixRotationsAndShiftIn) {
  struct Case {
    int direction;
    std::vector<std::vector<float>> rotated;
    std::vector<std::vector<float>> shifted;  // entering column/row from {7, 8} or {7, 8, 9}
  } cases[] = {
      {0, {{1, 2, 0}, {11, 12, 10}}, {{1, 2, 7}, {11, 12, 8}}},
      {1, {{2, 0, 1}, {12, 10, 11}}, {{7, 0, 1}, {8, 10, 11}}},
      {2, {{10, 11, 12}, {0, 1, 2}}, {{10, 11, 12}, {7, 8, 9}}},
      {3, {{10, 11, 12}, {0, 1, 2}}, {{7, 8, 9}, {0, 1, 2}}},
  };
  // Directions 0 to 3 move the contents left, right, up and down. With two rows, rotating up and
  // down gives the same result, so only the shifted layouts tell directions 2 and 3 apart.
  for (const auto& c : cases) {
    for (int shift = 0; shift < 2; ++shift) {
      auto m = MakeMatrix(2, 3);
      for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k) m->rows[r][k] = static_cast<float>(10 * r + k);
      if (shift) {
        // Directions 0 and 1 bring in a column, which needs one value per row (2); the others
        // bring in a row, which needs one per column (3).
        auto v = MakeVector(c.direction <= 1 ? 2 : 3);
        for (int n = 0; n < v->size; ++n) v->data[n] = static_cast<float>(7 + n);
        Matrix_shiftIn(m.get(), v.get(), c.direction);
      } else {
        Matrix_circshift(m.get(), c.direction);
      }
      const auto& want = shift ? c.shifted : c.rotated;
      for (int r = 0; r < 2; ++r)
        EXPECT_EQ(std::vector<float>(m->rows[r], m->rows[r] + 3), want[r])
            << "direction " << c.direction << " shift " << shift << " row " << r;
    }
  }
  auto m = MakeMatrix(2, 3);
  Matrix_fill(m.get(), 5.0f);
  // A null vector shifts in zeros. The matrix is filled with 5 first, so a zero in column 2 can
  // only come from the shift.
  Matrix_shiftIn(m.get(), nullptr, 0);
  EXPECT_EQ(m->rows[0][2], 0.0f);
  EXPECT_EQ(m->rows[1][2], 0.0f);
  EXPECT_TRUE(dsp_test::PadsZero(m.get()));
}

// Element (i, j, k) = 100 i + 10 j + k; the element found at (i, j, k) after a rotation.
float TensorAt(const ComplexTensor3* t, int i, int j, int k) { return t->fibres[i][j][k].re; }

TEST(DspContainers, TensorRotations) {
  const int R = 2, C = 3, D = 4;
  struct Case {
    int direction;
    int di, dj, dk;  // element (i, j, k) now holds the old (i+di, j+dj, k+dk) modulo the sizes
  } cases[] = {{0, 0, 1, 0}, {1, 0, -1, 0}, {2, 1, 0, 0}, {3, -1, 0, 0}, {4, 0, 0, 1}, {5, 0, 0, -1}};
  // Each value encodes its own indices, so a misplaced element shows where it came from. For
  // direction 0, position (0, 2, 1) held 21 and must now hold 1, taken from (0, 0, 1).
  for (const auto& c : cases) {
    auto t = MakeTensor(R, C, D);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j)
        for (int k = 0; k < D; ++k) t->fibres[i][j][k] = {100.0f * i + 10.0f * j + k, 0.0f};
    ComplexTensor3_circshift(t.get(), c.direction);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j)
        for (int k = 0; k < D; ++k) {
          // Adding the size before the modulo keeps an offset of -1 from going negative: for i = 0
          // and di = -1, (0 - 1 + 2) % 2 = 1.
          int oi = (i + c.di + R) % R, oj = (j + c.dj + C) % C, ok = (k + c.dk + D) % D;
          ASSERT_EQ(TensorAt(t.get(), i, j, k), 100.0f * oi + 10.0f * oj + ok)
              << "direction " << c.direction << " at " << i << "," << j << "," << k;
        }
    EXPECT_TRUE(dsp_test::PadsZero(t.get()));
  }
}

TEST(DspContainers, TensorShiftInSetsTheEnteringSlice) {
  // direction: which slice enters and its shape (rows x cols of the slice matrix)
  struct Case {
    int direction;
    int rows, cols;
  } cases[] = {{0, 2, 4}, {1, 2, 4}, {2, 3, 4}, {3, 3, 4}, {4, 2, 3}, {5, 2, 3}};
  // Old elements are 1 and entering ones 5, so each position shows whether it was shifted or newly
  // set. The slice shape is the tensor's shape without the shifted dimension.
  for (const auto& c : cases) {
    auto t = MakeTensor(2, 3, 4);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k) t->fibres[i][j][k] = {1.0f, 1.0f};
    auto s = MakeComplexMatrix(c.rows, c.cols);
    ComplexMatrix_fill(s.get(), 5.0f, -5.0f);
    ComplexTensor3_shiftIn(t.get(), s.get(), c.direction);
    int fives = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k) {
          const bool entering = (c.direction == 0 && j == 2) || (c.direction == 1 && j == 0) ||
                                (c.direction == 2 && i == 1) || (c.direction == 3 && i == 0) ||
                                (c.direction == 4 && k == 3) || (c.direction == 5 && k == 0);
          EXPECT_EQ(t->fibres[i][j][k].re, entering ? 5.0f : 1.0f) << c.direction;
          fives += entering;
        }
    // The count equals the slice area, for example 2 * 4 = 8 for direction 0 and 3 * 4 = 12 for
    // direction 2.
    EXPECT_EQ(fives, c.rows * c.cols) << c.direction;
    // A second shift with a null slice must bring in zeros. No earlier element is zero, so the
    // zeros counted below are exactly the entering slice.
    ComplexTensor3_shiftIn(t.get(), nullptr, c.direction);
    int zeros = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 4; ++k) zeros += t->fibres[i][j][k].re == 0.0f;
    EXPECT_EQ(zeros, c.rows * c.cols) << c.direction;
  }
}

TEST(DspContainers, SlicesFibresAndTraces) {
  auto t = MakeTensor(2, 2, 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 3; ++k) t->fibres[i][j][k] = {10.0f * i + j + 0.5f * k, -1.0f};
  auto fibre = dsp_test::MakeComplexVector(2);
  // Fixes j = 1 and k = 2 and runs over i, giving 0 + 1 + 1 = 2 and 10 + 1 + 1 = 12.
  ComplexTensor3_getColumnFiber(t.get(), 1, 2, fibre.get());
  EXPECT_EQ(fibre->data[0].re, 2.0f);
  EXPECT_EQ(fibre->data[1].re, 12.0f);
  auto lateral = MakeComplexMatrix(2, 3, true);
  // Lateral and horizontal slices are views: their row pointers are the tensor's own fibres, so
  // nothing is copied. Lateral slice 1 has fibre (i, 1) as row i, horizontal slice 1 has fibre (1,
  // j) as row j.
  ComplexTensor3_lateralSlice(t.get(), 1, lateral.get());
  EXPECT_EQ(lateral->rows[1], t->fibres[1][1]);
  auto horizontal = MakeComplexMatrix(2, 3, true);
  ComplexTensor3_horizontalSlice(t.get(), 1, horizontal.get());
  EXPECT_EQ(horizontal->rows[0], t->fibres[1][0]);
  auto front = MakeComplexMatrix(2, 2);
  ComplexMatrix_fill(front.get(), 7.0f, 0.0f);
  // Overwrites k = 0 alone; the neighbour at k = 1 keeps 10 + 0 + 0.5 = 10.5.
  ComplexTensor3_setFrontalSlice(t.get(), 0, front.get());
  EXPECT_EQ(t->fibres[1][0][0].re, 7.0f);
  EXPECT_EQ(t->fibres[1][0][1].re, 10.5f);
  // Trace at k = 1: (0 + 0 + 0.5) + (10 + 1 + 0.5)
  EXPECT_FLOAT_EQ(ComplexTensor3_realTrace(t.get(), 1), 12.0f);
  auto traces = MakeVector(3);
  // The trace at k = 0 comes from the frontal slice just written, 7 + 7 = 14; at k = 2 it is (0 +
  // 0 + 1) + (10 + 1 + 1) = 13.
  ComplexTensor3_realTraces(t.get(), traces.get());
  EXPECT_FLOAT_EQ(traces->data[0], 14.0f);
  EXPECT_FLOAT_EQ(traces->data[2], 13.0f);
}

TEST(DspContainers, RowViewsCopiesAndFills) {
  auto m = MakeMatrix(3, 5);
  auto row = MakeVector(5, true);
  Matrix_row(m.get(), 2, row.get());
  // Filling through the view writes into row 2 of m, but must stop at five elements so that the
  // three padding floats stay zero.
  Vector_fill(row.get(), 3.0f);
  EXPECT_EQ(m->rows[2][4], 3.0f);
  EXPECT_TRUE(dsp_test::PadsZero(m.get()));
  auto col = MakeVector(3);
  col->data[0] = 1;
  col->data[1] = 2;
  col->data[2] = 3;
  Matrix_setColumn(m.get(), 1, col.get());
  EXPECT_EQ(m->rows[1][1], 2.0f);
  auto sub = MakeMatrix(2, 2);
  Matrix_fill(sub.get(), -1.0f);
  // Places the 2 x 2 block with its corner at (1, 3), so it covers rows 1 and 2 in columns 3 and
  // 4, right up to the last column, and leaves row 0 alone.
  Matrix_setSubmatrix(m.get(), 1, 3, sub.get());
  EXPECT_EQ(m->rows[1][3], -1.0f);
  EXPECT_EQ(m->rows[2][4], -1.0f);
  EXPECT_EQ(m->rows[0][3], 0.0f);
  auto rows = MakeMatrix(2, 5, true);
  Matrix_rows(m.get(), 1, rows.get());
  EXPECT_EQ(rows->rows[1], m->rows[2]);
  auto copy = MakeMatrix(3, 5);
  Matrix_copy(copy.get(), m.get());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(copy->rows[i][j], m->rows[i][j]);

  auto cm = MakeComplexMatrix(4, 3);
  ComplexMatrix_fill(cm.get(), 1.0f, 2.0f);
  // Negating a zero pad may give -0.0, which still compares equal to zero in the padding check.
  ComplexMatrix_conj(cm.get());
  EXPECT_EQ(cm->rows[3][2].im, -2.0f);
  EXPECT_TRUE(dsp_test::PadsZero(cm.get()));
  auto sub_cm = MakeComplexMatrix(3, 3, true);
  // Points rows 1 and 2 of the view at the rows of the same number in cm, while row 0 keeps its
  // null pointer.
  ComplexMatrix_rows_var(cm.get(), 1, 1, 2, sub_cm.get());
  EXPECT_EQ(sub_cm->rows[1], cm->rows[1]);
  EXPECT_EQ(sub_cm->rows[2], cm->rows[2]);
  EXPECT_EQ(sub_cm->rows[0], nullptr);
}

}  // namespace
