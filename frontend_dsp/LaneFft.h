/* Power-of-two complex FFTs run on eight independent signals at once: each point is a pair of
 * vectors (real parts, imaginary parts) whose lanes are the eight signals. */
#ifndef FRONTEND_DSP_LANEFFT_H_
#define FRONTEND_DSP_LANEFFT_H_

#define LANEFFT_LANES 8

/* Without AVX the compiler splits each operation in two; the operations are the same, so the
 * results are too. */
typedef float LaneVec __attribute__((vector_size(4 * LANEFFT_LANES), aligned(4 * LANEFFT_LANES)));

/* On x86-64 (GCC) code on these vectors gets an AVX clone picked at load time: one instruction
 * per eight lanes instead of two, the same operations (no contraction), so the same bits. */
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define LANEFFT_CLONES __attribute__((target_clones("avx", "default")))
#else
#define LANEFFT_CLONES
#endif

typedef struct LaneFft {
  int n;
  float* twiddles; /* n / 2 pairs (cos, -sin) of 2 pi k / n */
  int* bitrev;     /* n */
} LaneFft;

/* A plan for n = 2, 4, 8, ...; 0 or FE_ERR_MEMORY (the plan then holds nothing to free). */
int LaneFft_init(int n, LaneFft* f);
void LaneFft_free(LaneFft* f);
/* In place over re[0..n-1], im[0..n-1]: forward with e^(-2 pi i k m / n), inverse with the
 * conjugate, both unscaled. */
void LaneFft_run(const LaneFft* f, LaneVec* re, LaneVec* im, int inverse);

#endif /* FRONTEND_DSP_LANEFFT_H_ */
