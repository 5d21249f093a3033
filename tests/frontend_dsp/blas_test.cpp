// Every kernel family against plain numpy references (dsp_reference.py), one table of cases
// per family, plus the edge cases that need no reference.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dsp_test_arrays.h"

extern "C" {
#include "frontend_dsp/Blas.h"
}

namespace {

using namespace dsp_test;

// Collects one case's inputs and results under "<index>:<op>.<field>".
class CaseScope {
 public:
  // The index keeps apart cases that share an op, as when one kernel runs at several sizes:
  // "3:add_vv." and "13:add_vv." are different prefixes. Both sets belong to the caller and must
  // outlive the scope.
  CaseScope(int index, const std::string& op, ArraySet* in, ArraySet* got)
      : prefix_(std::to_string(index) + ":" + op + "."), in_(in), got_(got) {}
  // Inputs and results go to separate sets, so a kernel that updates its argument can use the same
  // field name in both. Within one set, a repeated field replaces the earlier one.
  void In(const std::string& field, Array a) { (*in_)[prefix_ + field] = std::move(a); }
  void Out(const std::string& field, Array a) { (*got_)[prefix_ + field] = std::move(a); }
  // For results held in padded containers: the lanes past the logical size must still be zero
  // after the kernel ran. A failure is reported but the array is recorded anyway, so the
  // comparison of values still takes place.
  template <typename T>
  void OutChecked(const std::string& field, const T* container, Array a) {
    EXPECT_TRUE(PadsZero(container)) << prefix_ << field << ": pad lanes touched";
    Out(field, std::move(a));
  }

 private:
  std::string prefix_;
  ArraySet* in_;
  ArraySet* got_;
};

// The op name reaches the reference only as part of the array keys, so it must be spelled as the
// reference expects. `run` draws its inputs, records them, calls the kernel and records the
// results.
struct KernelCase {
  std::string op;
  std::function<void(CaseScope&, std::mt19937&)> run;
};

// Runs every case, then compares each result with the reference: |diff| <= tol * max(1, |ref|).
void CheckFamily(const std::vector<KernelCase>& cases, double tol, unsigned seed) {
  // All cases share one generator, so inserting or reordering a case changes the random data of
  // those after it. The trace adds the seed to each failure message.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  ArraySet in, got, want;
  for (size_t i = 0; i < cases.size(); ++i) {
    CaseScope scope(static_cast<int>(i), cases[i].op, &in, &got);
    cases[i].run(scope, rng);
  }
  // The reference is run once for the whole family, after all kernels, on the inputs they
  // recorded. If that fails, nothing is compared.
  ASSERT_TRUE(RunReference(in, &want));
  // Driven by the kernel results: a result without a reference ends the check, while a reference
  // without a result goes unnoticed.
  for (const auto& [name, g] : got) {
    auto it = want.find(name);
    ASSERT_NE(it, want.end()) << "no reference for " << name;
    // The scale is the largest magnitude in the whole reference array, not the entry's own, and at
    // least 1. With a tolerance of 1e-5, a peak of 50 allows 5e-4 everywhere in that array, and a
    // peak of 0.2 still allows 1e-5.
    double scale = 1.0;
    for (size_t n = 0; n < it->second.Count(); ++n)
      scale = std::max(scale, static_cast<double>(std::abs(it->second.At(n))));
    bool same = false;
    double diff = MaxAbsDiff(g, it->second, &same);
    // Checked apart from the difference, which says little when the two arrays do not have the
    // same shape.
    EXPECT_TRUE(same) << name << ": shape or kind differs";
    EXPECT_LE(diff, tol * scale) << name;
  }
}

TEST(Blas, RealVectorKernelsMatchNumpy) {
  std::vector<KernelCase> cases;
  // None of these sizes is a multiple of four, so the kernels meet partly filled groups; size 1
  // also covers a vector with no second element.
  for (int n : {1, 6, 13}) {
    // The size is captured by value because the lambda runs in CheckFamily, after this loop has
    // ended. The generator comes in as an argument, so the data is drawn at that time too.
    cases.push_back({"preemphasis", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n);
                       Randomize(x.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       // The constants given to the reference repeat those in the kernel call
                       // below; change both together or the case compares two different filters.
                       s.In("a", Scalar(0.9f));
                       s.In("p", Scalar(0.25f));
                       float ret = BLAS_preemphasis(x.get(), y.get(), 0.9f, 0.25f);
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                       s.Out("ret", Scalar(ret));
                     }});
    cases.push_back({"deemphasis", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n);
                       Randomize(x.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       s.In("a", Scalar(0.9f));
                       // A nonzero starting value, here negative, makes the first output depend on
                       // it, so a kernel that ignored it would not match. The returned value is
                       // compared as well.
                       s.In("p", Scalar(-0.5f));
                       float ret = BLAS_deemphasis(x.get(), y.get(), 0.9f, -0.5f);
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                       s.Out("ret", Scalar(ret));
                     }});
    cases.push_back({"sum_v", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n);
                       Randomize(x.get(), &rng);
                       // Recorded before the lanes past n are filled, so the reference sees only
                       // the real elements.
                       s.In("x", FromVector(x.get()));
                       // Garbage in the pad lanes is cleared, not summed.
                       for (int k = n; k < Vector_rawSize(x.get()); ++k) x->data[k] = 100.0f;
                       // A sum that took in the lanes would be off by 100 for each one. The call
                       // has to come before the pad check, since it is the kernel that must clear
                       // them.
                       s.Out("ret", Scalar(BLAS_sum_v(x.get())));
                       EXPECT_TRUE(PadsZero(x.get()));
                     }});
    cases.push_back({"add_vv", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n), z = MakeVector(n);
                       Randomize(x.get(), &rng);
                       Randomize(y.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       s.In("y", FromVector(y.get()));
                       BLAS_add_vv(x.get(), y.get(), z.get());
                       s.OutChecked("z", z.get(), FromVector(z.get()));
                     }});
    cases.push_back({"multiply_sv", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n);
                       Randomize(x.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       // A negative factor other than -1 shows a lost sign as well as a lost
                       // scale.
                       s.In("s", Scalar(-1.5f));
                       BLAS_multiply_sv(x.get(), y.get(), -1.5f);
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                     }});
    cases.push_back({"entryMultiply_vv", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n), z = MakeVector(n);
                       Randomize(x.get(), &rng);
                       Randomize(y.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       s.In("y", FromVector(y.get()));
                       BLAS_entryMultiply_vv(x.get(), y.get(), z.get());
                       s.OutChecked("z", z.get(), FromVector(z.get()));
                     }});
    cases.push_back({"entryMultiplyAdd_vvv", [n](CaseScope& s, std::mt19937& rng) {
                       // Four separate vectors, so no input is overwritten and each can be
                       // recorded as drawn.
                       auto a = MakeVector(n), b = MakeVector(n), c = MakeVector(n),
                            d = MakeVector(n);
                       Randomize(a.get(), &rng);
                       Randomize(b.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("a", FromVector(a.get()));
                       s.In("b", FromVector(b.get()));
                       s.In("c", FromVector(c.get()));
                       BLAS_entryMultiplyAdd_vvv(a.get(), b.get(), c.get(), d.get());
                       s.OutChecked("d", d.get(), FromVector(d.get()));
                     }});
    cases.push_back({"entryInv_v", [n](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(n), y = MakeVector(n);
                       Randomize(x.get(), &rng);
                       // Moves every entry to 0.5 or more, so -0.3 becomes 0.8. The reciprocals
                       // then stay at about 2 or less and the float error stays within the
                       // tolerance. Only the first n entries are touched, which leaves the pad
                       // lanes alone.
                       for (int k = 0; k < n; ++k) x->data[k] = 0.5f + std::fabs(x->data[k]);
                       s.In("x", FromVector(x.get()));
                       s.In("eps", Scalar(0.001f));
                       BLAS_entryInv_v(x.get(), y.get(), 0.001f);
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                     }});
    // The kernel accepts a null beta. That form has an op name of its own, because the reference
    // cannot otherwise tell that the input is absent on purpose.
    for (bool with_beta : {true, false}) {
      cases.push_back({with_beta ? "update_vv" : "update_vv_nobeta",
                       [n, with_beta](CaseScope& s, std::mt19937& rng) {
                         auto al = MakeVector(n), avg = MakeVector(n), be = MakeVector(n),
                              v = MakeVector(n), r = MakeVector(n);
                         Randomize(al.get(), &rng);
                         Randomize(avg.get(), &rng);
                         // Drawn even when it is not used, so both forms take the same number of
                         // values from the generator.
                         Randomize(be.get(), &rng);
                         Randomize(v.get(), &rng);
                         s.In("alpha", FromVector(al.get()));
                         s.In("avg", FromVector(avg.get()));
                         if (with_beta) s.In("beta", FromVector(be.get()));
                         s.In("v", FromVector(v.get()));
                         BLAS_update_vv(al.get(), avg.get(), with_beta ? be.get() : nullptr,
                                        v.get(), r.get());
                         s.OutChecked("r", r.get(), FromVector(r.get()));
                       }});
    }
  }
  // The tolerance is some 80 times the float epsilon of about 1.2e-7, which leaves room for
  // rounding in sums but not for a wrong term.
  CheckFamily(cases, 1e-5, 101);
}

TEST(Blas, RealMatrixKernelsMatchNumpy) {
  std::vector<KernelCase> cases;
  // 3 x 5 has unequal sides and a partly filled last group, 2 x 8 fills its groups of four, and 1
  // x 1 is the smallest matrix.
  for (auto [rows, cols] : {std::pair{3, 5}, std::pair{2, 8}, std::pair{1, 1}}) {
    cases.push_back({"add_mm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeMatrix(rows, cols), b = MakeMatrix(rows, cols),
                            c = MakeMatrix(rows, cols);
                       Randomize(a.get(), &rng);
                       Randomize(b.get(), &rng);
                       s.In("A", FromMatrix(a.get()));
                       s.In("B", FromMatrix(b.get()));
                       BLAS_add_mm(a.get(), b.get(), c.get());
                       s.OutChecked("C", c.get(), FromMatrix(c.get()));
                     }});
    cases.push_back({"multiply_mv", [=](CaseScope& s, std::mt19937& rng) {
                       auto w = MakeMatrix(rows, cols);
                       // The input is as long as a row and the output has one entry per row. With
                       // 3 x 5 a swap of the two would change the shape, which the comparison
                       // catches.
                       auto x = MakeVector(cols), y = MakeVector(rows);
                       Randomize(w.get(), &rng);
                       Randomize(x.get(), &rng);
                       s.In("W", FromMatrix(w.get()));
                       s.In("x", FromVector(x.get()));
                       BLAS_multiply_mv(w.get(), x.get(), y.get());
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                     }});
    cases.push_back({"multiplyAdd_mvv", [=](CaseScope& s, std::mt19937& rng) {
                       auto w = MakeMatrix(rows, cols);
                       // The offset `b` is as long as the output, not the input.
                       auto x = MakeVector(cols), b = MakeVector(rows), y = MakeVector(rows);
                       Randomize(w.get(), &rng);
                       Randomize(x.get(), &rng);
                       Randomize(b.get(), &rng);
                       s.In("W", FromMatrix(w.get()));
                       s.In("x", FromVector(x.get()));
                       s.In("b", FromVector(b.get()));
                       BLAS_multiplyAdd_mvv(w.get(), x.get(), b.get(), y.get());
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                     }});
    cases.push_back({"multiply_vm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeMatrix(rows, cols), c = MakeMatrix(rows, cols);
                       // One entry per column, and the result keeps the shape of A: the vector
                       // scales the columns and nothing is summed.
                       auto x = MakeVector(cols);
                       Randomize(a.get(), &rng);
                       Randomize(x.get(), &rng);
                       s.In("A", FromMatrix(a.get()));
                       s.In("x", FromVector(x.get()));
                       BLAS_multiply_vm(x.get(), a.get(), c.get());
                       s.OutChecked("C", c.get(), FromMatrix(c.get()));
                     }});
    cases.push_back({"entryMultiplySumRows_mm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeMatrix(rows, cols), b = MakeMatrix(rows, cols);
                       // One entry per column, because the products are summed down the rows.
                       auto c = MakeVector(cols);
                       Randomize(a.get(), &rng);
                       Randomize(b.get(), &rng);
                       Randomize(c.get(), &rng);  // added to, not replaced
                       s.In("A", FromMatrix(a.get()));
                       s.In("B", FromMatrix(b.get()));
                       // Must be recorded before the call, which overwrites `c` with the
                       // accumulated result. Recorded afterwards, the reference would add the
                       // products a second time.
                       s.In("c", FromVector(c.get()));
                       BLAS_entryMultiplySumRows_mm(a.get(), b.get(), c.get());
                       s.OutChecked("c", c.get(), FromVector(c.get()));
                     }});
  }
  CheckFamily(cases, 1e-5, 202);
}

TEST(Blas, ComplexMatrixKernelsMatchNumpy) {
  std::vector<KernelCase> cases;
  // Rows of 5 and 2 leave part of a group of four unused, while 160 fills its groups exactly, so
  // both the padded and the unpadded path are run.
  for (auto [rows, cols] : {std::pair{3, 5}, std::pair{2, 160}, std::pair{1, 2}}) {
    // The two kernels take the same arguments and share one body. Capturing the bare pointer is
    // fine because it points to a string literal, which lives as long as the program.
    for (const char* op : {"add_cmcm", "subtract_cmcm"}) {
      cases.push_back({op, [=](CaseScope& s, std::mt19937& rng) {
                         auto a = MakeComplexMatrix(rows, cols), b = MakeComplexMatrix(rows, cols),
                              c = MakeComplexMatrix(rows, cols);
                         Randomize(a.get(), &rng);
                         Randomize(b.get(), &rng);
                         s.In("A", FromComplexMatrix(a.get()));
                         s.In("B", FromComplexMatrix(b.get()));
                         // Compared through std::string, since == on two character pointers
                         // compares addresses, not text.
                         if (std::string(op) == "add_cmcm")
                           BLAS_add_cmcm(a.get(), b.get(), c.get());
                         else
                           BLAS_subtract_cmcm(a.get(), b.get(), c.get());
                         s.OutChecked("C", c.get(), FromComplexMatrix(c.get()));
                       }});
    }
    cases.push_back({"multiply_scm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeComplexMatrix(rows, cols), c = MakeComplexMatrix(rows, cols);
                       Randomize(a.get(), &rng);
                       s.In("A", FromComplexMatrix(a.get()));
                       // The factor is real, so it scales the real and imaginary parts alike.
                       s.In("s", Scalar(0.75f));
                       BLAS_multiply_scm(a.get(), c.get(), 0.75f);
                       s.OutChecked("C", c.get(), FromComplexMatrix(c.get()));
                     }});
    cases.push_back({"multiply_vcm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeComplexMatrix(rows, cols), c = MakeComplexMatrix(rows, cols);
                       // A real weight for each column, applied to every row of the complex
                       // matrix.
                       auto x = MakeVector(cols);
                       Randomize(a.get(), &rng);
                       Randomize(x.get(), &rng);
                       s.In("A", FromComplexMatrix(a.get()));
                       s.In("x", FromVector(x.get()));
                       BLAS_multiply_vcm(x.get(), a.get(), c.get());
                       s.OutChecked("C", c.get(), FromComplexMatrix(c.get()));
                     }});
    cases.push_back({"absSquareRow_cm", [=](CaseScope& s, std::mt19937& rng) {
                       auto c = MakeComplexMatrix(rows, cols);
                       auto y = MakeVector(cols);
                       Randomize(c.get(), &rng);
                       s.In("C", FromComplexMatrix(c.get()));
                       // The row index travels as a float, since Scalar is how single numbers
                       // reach the reference. The last row is used, index 2 of 3, so a kernel that
                       // always read row 0 would fail.
                       s.In("i", Scalar(static_cast<float>(rows - 1)));
                       BLAS_absSquareRow_cm(c.get(), rows - 1, y.get());
                       s.OutChecked("y", y.get(), FromVector(y.get()));
                     }});
    cases.push_back({"rowNormSquare_cm", [=](CaseScope& s, std::mt19937& rng) {
                       auto c = MakeComplexMatrix(rows, cols);
                       Randomize(c.get(), &rng);
                       s.In("C", FromComplexMatrix(c.get()));
                       s.In("i", Scalar(0.0f));
                       // Fills the unused lanes of row 0 after the input was recorded. Each lane
                       // wrongly included would add 81 + 81 = 162 to the norm. With 5 columns in
                       // two groups these are lanes 5 to 7; with full groups the loop does
                       // nothing.
                       for (int k = cols; k < 4 * c->groups; ++k) c->rows[0][k] = {9.0f, 9.0f};
                       s.Out("ret", Scalar(BLAS_rowNormSquare_cm(c.get(), 0)));
                       // The kernel has to clear the lanes it was given, even though its only
                       // result is the returned number.
                       EXPECT_TRUE(PadsZero(c.get()));
                     }});
    cases.push_back({"entryMultiplySumRows_cmcm", [=](CaseScope& s, std::mt19937& rng) {
                       auto a = MakeComplexMatrix(rows, cols), b = MakeComplexMatrix(rows, cols);
                       auto c = MakeComplexVector(cols);
                       Randomize(a.get(), &rng);
                       Randomize(b.get(), &rng);
                       // Starts from random values, because the kernel adds to `c`; starting from
                       // zero would not tell adding from replacing.
                       Randomize(c.get(), &rng);
                       s.In("A", FromComplexMatrix(a.get()));
                       s.In("B", FromComplexMatrix(b.get()));
                       s.In("c", FromComplexVector(c.get()));
                       BLAS_entryMultiplySumRows_cmcm(a.get(), b.get(), c.get());
                       s.OutChecked("c", c.get(), FromComplexVector(c.get()));
                     }});
    cases.push_back({"multiply_scv", [=](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeComplexVector(cols), y = MakeComplexVector(cols);
                       Randomize(x.get(), &rng);
                       s.In("x", FromComplexVector(x.get()));
                       s.In("s", Scalar(-2.0f));
                       BLAS_multiply_scv(x.get(), y.get(), -2.0f);
                       s.OutChecked("y", y.get(), FromComplexVector(y.get()));
                     }});
    cases.push_back({"entryMultiply_vcv", [=](CaseScope& s, std::mt19937& rng) {
                       auto x = MakeVector(cols);
                       // The weights are real and the data complex, with one weight per entry; the
                       // result goes to a vector of its own.
                       auto c = MakeComplexVector(cols), d = MakeComplexVector(cols);
                       Randomize(x.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("x", FromVector(x.get()));
                       s.In("c", FromComplexVector(c.get()));
                       BLAS_entryMultiply_vcv(x.get(), c.get(), d.get());
                       s.OutChecked("d", d.get(), FromComplexVector(d.get()));
                     }});
    cases.push_back({"updateCorr_vcv", [=](CaseScope& s, std::mt19937& rng) {
                       auto al = MakeVector(cols), be = MakeVector(cols), r = MakeVector(cols);
                       auto c = MakeComplexVector(cols);
                       Randomize(al.get(), &rng);
                       Randomize(be.get(), &rng);
                       Randomize(r.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("alpha", FromVector(al.get()));
                       s.In("beta", FromVector(be.get()));
                       // Recorded under a name of its own, because `r` is both the old estimate
                       // and the output of the call below.
                       s.In("r_old", FromVector(r.get()));
                       s.In("c", FromComplexVector(c.get()));
                       // Run in place: the kernel must read each old value before it writes the
                       // new one there.
                       BLAS_updateCorr_vcv(al.get(), r.get(), be.get(), c.get(), r.get());
                       s.OutChecked("r", r.get(), FromVector(r.get()));
                     }});
  }
  CheckFamily(cases, 1e-5, 303);
}

TEST(Blas, TensorKernelsMatchNumpy) {
  std::vector<KernelCase> cases;
  // Pairs of matrix size and bin count. Depths 5 and 7 leave a group of four partly filled and 160
  // does not. The n + 1 used below makes matrices non-square, so swapped row and column indices
  // show up as wrong values or shapes.
  for (auto [n, depth] : {std::pair{2, 5}, std::pair{3, 7}, std::pair{2, 160}}) {
    cases.push_back({"multiply_vct", [=](CaseScope& s, std::mt19937& rng) {
                       auto t = MakeTensor(n, n + 1, depth), r = MakeTensor(n, n + 1, depth);
                       auto x = MakeVector(depth);
                       Randomize(t.get(), &rng);
                       Randomize(x.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       s.In("x", FromVector(x.get()));
                       BLAS_multiply_vct(x.get(), t.get(), r.get());
                       s.OutChecked("R", r.get(), FromTensor(r.get()));
                     }});
    cases.push_back({"multiply_ctcm", [=](CaseScope& s, std::mt19937& rng) {
                       auto t = MakeTensor(n, n + 1, depth);
                       // At each bin, an n x (n + 1) matrix is applied to column k of A, which has
                       // n + 1 entries, and gives the n entries of column k of C.
                       auto a = MakeComplexMatrix(n + 1, depth), c = MakeComplexMatrix(n, depth);
                       Randomize(t.get(), &rng);
                       Randomize(a.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       s.In("A", FromComplexMatrix(a.get()));
                       BLAS_multiply_ctcm(t.get(), a.get(), c.get());
                       s.OutChecked("C", c.get(), FromComplexMatrix(c.get()));
                     }});
    cases.push_back({"multiply_ctct", [=](CaseScope& s, std::mt19937& rng) {
                       // The inner sizes must agree at every bin: n x (n + 1) times (n + 1) x 2
                       // gives n x 2, three different shapes.
                       auto t = MakeTensor(n, n + 1, depth), u = MakeTensor(n + 1, 2, depth),
                            r = MakeTensor(n, 2, depth);
                       Randomize(t.get(), &rng);
                       Randomize(u.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       s.In("U", FromTensor(u.get()));
                       BLAS_multiply_ctct(t.get(), u.get(), r.get());
                       s.OutChecked("R", r.get(), FromTensor(r.get()));
                     }});
    cases.push_back({"entryMultiplySumRows_ctct", [=](CaseScope& s, std::mt19937& rng) {
                       auto t = MakeTensor(n, 3, depth), u = MakeTensor(n, 3, depth);
                       // The products are summed over the first index, of size n, which leaves 3
                       // rows. C starts random and is recorded before the call because the kernel
                       // adds to it.
                       auto c = MakeComplexMatrix(3, depth);
                       Randomize(t.get(), &rng);
                       Randomize(u.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       s.In("U", FromTensor(u.get()));
                       s.In("C", FromComplexMatrix(c.get()));
                       BLAS_entryMultiplySumRows_ctct(t.get(), u.get(), c.get());
                       s.OutChecked("C", c.get(), FromComplexMatrix(c.get()));
                     }});
    cases.push_back({"updateCorr_cm", [=](CaseScope& s, std::mt19937& rng) {
                       auto r = MakeTensor(n, n, depth);
                       auto c = MakeComplexMatrix(n, depth);
                       // A correlation matrix is Hermitian, so the old estimate is drawn that way;
                       // a kernel may then compute one triangle and mirror it. Plain random values
                       // would not be a valid input.
                       RandomHermitian(r.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("R_old", FromTensor(r.get()));
                       s.In("C", FromComplexMatrix(c.get()));
                       s.In("a", Scalar(0.25f));
                       s.In("b", Scalar(0.75f));
                       // Updates `r` in place, which is why R_old is recorded above. The weights
                       // differ, so exchanging them would change the result.
                       BLAS_updateCorr_cm(r.get(), c.get(), r.get(), 0.25f, 0.75f);
                       s.OutChecked("R", r.get(), FromTensor(r.get()));
                     }});
    cases.push_back({"updateCorr_vcm", [=](CaseScope& s, std::mt19937& rng) {
                       // Unlike the scalar-weight case above, the output is a separate tensor, and
                       // each bin has its own pair of weights.
                       auto r = MakeTensor(n, n, depth), out = MakeTensor(n, n, depth);
                       auto c = MakeComplexMatrix(n, depth);
                       auto al = MakeVector(depth), be = MakeVector(depth);
                       RandomHermitian(r.get(), &rng);
                       Randomize(c.get(), &rng);
                       Randomize(al.get(), &rng);
                       Randomize(be.get(), &rng);
                       s.In("R_old", FromTensor(r.get()));
                       s.In("C", FromComplexMatrix(c.get()));
                       s.In("alpha", FromVector(al.get()));
                       s.In("beta", FromVector(be.get()));
                       BLAS_updateCorr_vcm(al.get(), r.get(), be.get(), c.get(), out.get());
                       s.OutChecked("R", out.get(), FromTensor(out.get()));
                     }});
    cases.push_back({"updateCorr_vcmcm", [=](CaseScope& s, std::mt19937& rng) {
                       // A correlation between two different signals, with n and n + 1 channels,
                       // is neither square nor Hermitian, so the old value is plain random data.
                       auto r = MakeTensor(n, n + 1, depth);
                       auto x = MakeComplexMatrix(n, depth), y = MakeComplexMatrix(n + 1, depth);
                       auto al = MakeVector(depth), be = MakeVector(depth);
                       Randomize(r.get(), &rng);
                       Randomize(x.get(), &rng);
                       Randomize(y.get(), &rng);
                       Randomize(al.get(), &rng);
                       Randomize(be.get(), &rng);
                       s.In("R_old", FromTensor(r.get()));
                       s.In("X", FromComplexMatrix(x.get()));
                       s.In("Y", FromComplexMatrix(y.get()));
                       s.In("alpha", FromVector(al.get()));
                       s.In("beta", FromVector(be.get()));
                       // In place again: the old estimate and the output are the same tensor.
                       BLAS_updateCorr_vcmcm(al.get(), r.get(), be.get(), x.get(), y.get(),
                                             r.get());
                       s.OutChecked("R", r.get(), FromTensor(r.get()));
                     }});
    cases.push_back({"updateInvCorr_cm", [=](CaseScope& s, std::mt19937& rng) {
                       auto p = MakeTensor(n, n, depth), out = MakeTensor(n, n, depth);
                       auto c = MakeComplexMatrix(n, depth);
                       // Only Hermitian symmetry is set up here. That repeated updates really
                       // follow the inverse is checked by the Sherman-Morrison test further down.
                       RandomHermitian(p.get(), &rng);
                       Randomize(c.get(), &rng);
                       s.In("P_old", FromTensor(p.get()));
                       s.In("C", FromComplexMatrix(c.get()));
                       s.In("a", Scalar(0.25f));
                       s.In("b", Scalar(0.75f));
                       BLAS_updateInvCorr_cm(p.get(), c.get(), out.get(), 0.25f, 0.75f);
                       s.OutChecked("P", out.get(), FromTensor(out.get()));
                     }});
    cases.push_back({"diagload_ct", [=](CaseScope& s, std::mt19937& rng) {
                       auto t = MakeTensor(n, n, depth);
                       Randomize(t.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       s.In("eps", Scalar(0.5f));
                       // Changes the tensor it is given, so the input has to be recorded first.
                       BLAS_diagload_ct(t.get(), 0.5f);
                       s.OutChecked("T", t.get(), FromTensor(t.get()));
                     }});
    cases.push_back({"rescale_ct", [=](CaseScope& s, std::mt19937& rng) {
                       auto t = MakeTensor(n, n, depth);
                       RandomHermitian(t.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       // About half the bins lie above the threshold.
                       const float threshold = 1.5f * static_cast<float>(n);
                       // The threshold is 3 for n = 2 and 4.5 for n = 3. With bins on both sides
                       // of it, one case covers those that are rescaled and those that are left
                       // alone.
                       s.In("threshold", Scalar(threshold));
                       s.In("s", Scalar(0.01f));
                       BLAS_rescale_ct(t.get(), threshold, 0.01f);
                       s.OutChecked("T", t.get(), FromTensor(t.get()));
                     }});
    cases.push_back({"realTraces", [=](CaseScope& s, std::mt19937& rng) {
                       // Non-square, so the diagonal has only n entries and the last column must
                       // not contribute.
                       auto t = MakeTensor(n, n + 1, depth);
                       auto v = MakeVector(depth);
                       Randomize(t.get(), &rng);
                       s.In("T", FromTensor(t.get()));
                       ComplexTensor3_realTraces(t.get(), v.get());
                       s.OutChecked("v", v.get(), FromVector(v.get()));
                     }});
  }
  // These two kernels handle 2 x 2 matrices only, so they stand outside the loop over n and vary
  // just the number of bins.
  for (int depth : {5, 160}) {
    for (const char* op : {"hinv2_ct", "hinv2AEC_ct"}) {
      cases.push_back({op, [=](CaseScope& s, std::mt19937& rng) {
                         auto r = MakeTensor(2, 2, depth), inv = MakeTensor(2, 2, depth);
                         RandomHermitian(r.get(), &rng);
                         s.In("R", FromTensor(r.get()));
                         s.In("eps", Scalar(0.001f));
                         // Both inverses are compared on regular random data; the fallback for
                         // singular bins has a test of its own below.
                         if (std::string(op) == "hinv2_ct")
                           BLAS_hinv2_ct(r.get(), inv.get(), 0.001f);
                         else
                           BLAS_hinv2AEC_ct(r.get(), inv.get(), 0.001f);
                         s.OutChecked("R_inv", inv.get(), FromTensor(inv.get()));
                       }});
    }
  }
  // Twice the tolerance of the other families, as the inverses divide by determinants that can be
  // small and so enlarge rounding errors.
  CheckFamily(cases, 2e-5, 404);
}

TEST(Blas, PreemphasisInPlaceEqualsOutOfPlace) {
  std::mt19937 rng(7);
  auto x = MakeVector(13), y = MakeVector(13);
  Randomize(x.get(), &rng);
  // The separate output has to come first, because the second call overwrites `x`.
  float r1 = BLAS_preemphasis(x.get(), y.get(), 0.9f, 0.3f);
  float r2 = BLAS_preemphasis(x.get(), x.get(), 0.9f, 0.3f);
  EXPECT_EQ(r1, r2);
  // Exact equality: writing over the input must not change a single bit, which it would if the
  // kernel read a neighbour it had already replaced.
  for (int n = 0; n < 13; ++n) EXPECT_EQ(x->data[n], y->data[n]) << n;
}

TEST(Blas, SingularHermitianFallsBackToTheFirstChannel) {
  auto r = MakeTensor(2, 2, 3), inv = MakeTensor(2, 2, 3);
  // Bin 0 singular ([[2, 4], [4, 8]]), bin 1 regular, bin 2 singular and complex.
  r->fibres[0][0][0] = {2, 0};
  // Determinants: bin 0 gives 2 * 8 - 4 * 4 = 0, bin 1 gives 2 * 1 = 2, and bin 2 gives 1 * 1 - i
  // * (-i) = 0. The off-diagonal entries of bin 1 are not set, so the test relies on a new tensor
  // being zero.
  r->fibres[0][1][0] = {4, 0};
  r->fibres[1][0][0] = {4, 0};
  r->fibres[1][1][0] = {8, 0};
  r->fibres[0][0][1] = {2, 0};
  r->fibres[1][1][1] = {1, 0};
  r->fibres[0][0][2] = {1, 0};
  r->fibres[0][1][2] = {0, 1};
  r->fibres[1][0][2] = {0, -1};
  r->fibres[1][1][2] = {1, 0};
  // eps is 0 here, unlike the 0.001 of the table above, so that the singular bins stay exactly
  // singular and take the fallback.
  BLAS_hinv2AEC_ct(r.get(), inv.get(), 0.0f);
  // In the fallback only the first channel is inverted, giving 0.5 for bin 0 and 1 for bin 2, and
  // the other three entries are zero. A plain division by the determinant would give infinities or
  // NaN.
  for (int k : {0, 2}) {
    EXPECT_EQ(inv->fibres[0][0][k].re, 1.0f / r->fibres[0][0][k].re) << k;
    EXPECT_EQ(inv->fibres[0][0][k].im, 0.0f);
    for (auto [i, j] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}}) {
      EXPECT_EQ(inv->fibres[i][j][k].re, 0.0f) << k;
      EXPECT_EQ(inv->fibres[i][j][k].im, 0.0f) << k;
    }
  }
  // The regular bin between two singular ones must still get its true inverse, diag(2, 1) to
  // diag(0.5, 1), so the choice has to be made per bin and not per group.
  EXPECT_FLOAT_EQ(inv->fibres[0][0][1].re, 0.5f);
  EXPECT_FLOAT_EQ(inv->fibres[1][1][1].re, 1.0f);
  EXPECT_TRUE(PadsZero(inv.get()));
}

TEST(Blas, ShermanMorrisonTracksTheInverseOverManyUpdates) {
  // Start from P = I (R = I) and apply 50 rank-one updates; P must stay the inverse of R.
  std::mt19937 rng(11);
  // Three channels exceed what the 2 x 2 closed form covers, and four bins fill one group.
  const int n = 3, depth = 4;
  auto r = MakeTensor(n, n, depth), p = MakeTensor(n, n, depth), prod = MakeTensor(n, n, depth);
  // Loading 1 onto the diagonal of a new, zero tensor gives the identity at every bin, and the
  // identity is its own inverse.
  BLAS_diagload_ct(r.get(), 1.0f);
  BLAS_diagload_ct(p.get(), 1.0f);
  auto c = MakeComplexMatrix(n, depth);
  for (int step = 0; step < 50; ++step) {
    Randomize(c.get(), &rng);
    // Both updates must get the same vector and the same weights, or P would follow the inverse of
    // another matrix. After 50 steps the starting identity counts for only 0.9^50, about 0.005, so
    // the result rests on the updates.
    BLAS_updateCorr_cm(r.get(), c.get(), r.get(), 0.9f, 0.1f);
    BLAS_updateInvCorr_cm(p.get(), c.get(), p.get(), 0.9f, 0.1f);
  }
  // Multiplying back checks P without a separate inversion: at each bin R times P must be the
  // identity.
  BLAS_multiply_ctct(r.get(), p.get(), prod.get());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < depth; ++k) {
        // An absolute limit, wider than in the kernel tables, since rounding from 50 in-place
        // float updates adds up in both R and P.
        EXPECT_NEAR(prod->fibres[i][j][k].re, i == j ? 1.0f : 0.0f, 1e-4);
        EXPECT_NEAR(prod->fibres[i][j][k].im, 0.0f, 1e-4);
      }
}

}  // namespace
