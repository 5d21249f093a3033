/* Conversions between the fixed-point formats and the small vector kernels. */
#include <math.h>
#include <stddef.h>

#include "frontend_dsp/QspOptKernels.h"
#include "frontend_dsp/QspOptKernelsInternal.h"

/* Converts arrays between half, float, int32 with one shared Q and i16dq, where each element has
   its own exponent and stands for m / 2^q, and does elementwise arithmetic on them. Operands with
   different exponents are first brought to a common one, and results that outgrow 16 bits are
   halved while their exponent drops by one. Functions that choose a shared exponent return it or
   store it per frame, and the caller must carry it along with the data. No state is kept between
   calls. */
float fp16Tofp32(uint16_t h) {
  union {
    uint32_t u;
    float f;
  } r;
  const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  const uint32_t f = h & 0x3ffu;
  if (e == 0x1f) {
    r.u = sign | 0x7f800000u | (f << 13); /* infinity, or NaN keeping its payload */
  } else if (e != 0) {
    /* Moves the exponent bias from 15 to 127, hence 112, and widens the fraction from 10 to 23
       bits: 0x3c00 has e = 15, which becomes 127 and gives 1.0. */
    r.u = sign | ((e + 112u) << 23) | (f << 13);
  } else if (f == 0) {
    r.u = sign;
  } else {
    r.f = (float)f * 5.9604644775390625e-8f; /* subnormal: f * 2^-24 */
    r.u |= sign;
  }
  return r.f;
}

void QspOpt_VecNorm_f32i16dq(int16_t* m, int8_t* q, const float* x, int n) {
  for (int i = 0; i < n; ++i) qsp_f32_to_dq(x[i], &m[i], &q[i]);
}

/* Picks one Q for the whole vector so that the largest magnitude lands near 2^30. For a maximum of
   3.0, 30 - 1.58 truncates to Q = 28, and 3.0 is stored as 805306368. A NaN never wins the
   comparison for the maximum and is written as 0; an empty or all-zero vector returns Q 30. */
int QspOpt_VecNorm_f32i32q(int32_t* out, const float* x, int n) {
  float mx = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = fabsf(x[i]);
    if (a > mx) mx = a;
  }
  int Q = 30;
  if (mx > 0.0f) {
    double d = 30.0 - log2((double)mx);
    if (!(d > -100.0)) d = -100.0; /* infinity */
    if (d > 100.0) d = 100.0;
    Q = (int)d;
  }
  /* A float times 2^Q (|Q| <= 100) is exact in double: one product instead of an ldexp call. */
  const double scale = ldexp(1.0, Q);
  for (int i = 0; i < n; ++i) {
    const double v = round((double)x[i] * scale);
    if (v != v) {
      out[i] = 0;
    } else {
      /* Clamped before the cast, because converting an out-of-range double to int32 is undefined.
         Infinities end up at the limits. */
      out[i] = v <= -2147483648.0 ? INT32_MIN : (v >= 2147483647.0 ? INT32_MAX : (int32_t)v);
    }
  }
  return Q;
}

/* Shifts each value until its top magnitude bit reaches bit 30 and keeps the upper 16 bits. For x
   = 5 and Q = 0, s is 28, the mantissa 20480 and the exponent 12: 20480 / 4096 = 5. */
void QspOpt_VecNorm_i32qi16dq(int16_t* m, int8_t* q, const int32_t* v, int n, int Q) {
  for (int i = 0; i < n; ++i) {
    const int32_t x = v[i];
    int s;
    if (x == 0) {
      /* Zero takes the largest shift, so its high exponent does not drag down a minimum taken over
         the vector. */
      s = 31;
    } else if (x == INT32_MIN) {
      /* Handled apart because -x would overflow here. */
      s = 0;
    } else {
      const uint32_t a = (uint32_t)(x < 0 ? -x : x);
      s = __builtin_clz(a) - 1;
    }
    m[i] = (int16_t)((int32_t)((uint32_t)x << s) >> 16);
    q[i] = qsp_sat8(s + Q - 16);
  }
}

/* Encodes mant / 2^e as a half, rounding magnitudes half up and turning overflow into infinity.
   For mant = 3 and e = 1, t is 1, field 15 and sig 0x600, which gives 0x3e00, or 1.5. */
static uint16_t dq_to_half(int16_t mant, int e) {
  if (mant == 0) return 0;
  const uint16_t sign = mant < 0 ? 0x8000u : 0;
  uint32_t a = (uint32_t)(mant < 0 ? -(int32_t)mant : mant);
  const int t = 31 - __builtin_clz(a); /* value = a / 2^e, a in [2^t, 2^(t+1)) */
  int field = t - e + 15;
  if (field >= 31) return sign | 0x7c00u;
  if (field <= 0) {
    /* Subnormal: a / 2^e in units of 2^-24, rounded half up. */
    const int sh = e - 24;
    uint32_t u;
    if (sh <= 0) {
      u = a << -sh; /* below 2^10 here */
    } else if (sh > 16) {
      u = 0;
    } else {
      u = (a + (1u << (sh - 1))) >> sh;
    }
    return sign | (uint16_t)u; /* u == 0x400 is the smallest normal, encoded the same way */
  }
  uint32_t sig; /* 11 significant bits */
  if (t > 10) {
    sig = (a + (1u << (t - 11))) >> (t - 10);
    /* Rounding can carry into a twelfth bit: 32767 gives (32767 + 8) >> 4 = 0x800, so it is halved
       and the exponent raised. */
    if (sig >= 0x800u) {
      sig >>= 1;
      ++field;
      if (field >= 31) return sign | 0x7c00u;
    }
  } else {
    sig = a << (10 - t);
  }
  return sign | (uint16_t)((uint32_t)field << 10) | (uint16_t)(sig & 0x3ffu);
}

void QspOpt_VecNorm_i16dqf16(uint16_t* out, const int16_t* m, const int8_t* q, int n) {
  for (int i = 0; i < n; ++i) out[i] = dq_to_half(m[i], q[i]);
}

void QspOpt_VecNorm_i16dqf32(float* out, const int16_t* m, const int8_t* q, int n) {
  for (int i = 0; i < n; ++i) {
    const int e = -q[i];
    /* The scale is built directly from its bits, which works only for normal exponents. Of the
       int8 range, just q = 127 and q = -128 go to ldexpf. */
    if (e >= -126 && e <= 127) {
      union {
        uint32_t u;
        float f;
      } p = {(uint32_t)(e + 127) << 23};
      out[i] = (float)m[i] * p.f;
    } else {
      out[i] = ldexpf((float)m[i], e);
    }
  }
}

void QspOpt_MatNorm_i16dqi16q(int16_t* out, int8_t* out_q, const int16_t* m, const int8_t* q,
                              int frames, int d) {
  for (int f = 0; f < frames; ++f) {
    const int16_t* fm = m + (size_t)f * d;
    const int8_t* fq = q + (size_t)f * d;
    int16_t* om = out + (size_t)f * d;
    /* With the smallest exponent as the shared one, mantissas only shift right and cannot
       overflow, at the cost of low bits. */
    const int e = QspOpt_VecMin_i8(fq, d);
    for (int k = 0; k < d; ++k) om[k] = (int16_t)qsp_asr32(fm[k], fq[k] - e);
    out_q[f] = (int8_t)e;
  }
}

/* Aligns both inputs to the lower Q, adds in 64 bits and halves with rounding so the sum fits
   int32 again; the returned Q is one lower for that halving. 8 at Q 3 plus 2 at Q 1 gives (2 + 2 +
   1) >> 1 = 2 at Q 0. */
int QspOpt_VecAddQ_i32(int32_t* out, const int32_t* x, int a, const int32_t* y, int b, int n) {
  const int sx = a > b ? a - b : 0;
  const int sy = b > a ? b - a : 0;
  for (int i = 0; i < n; ++i) {
    const int64_t s = qsp_asr64(x[i], sx) + qsp_asr64(y[i], sy) + 1;
    out[i] = (int32_t)(s >> 1);
  }
  return (a < b ? a : b) - 1;
}

void QspOpt_VecMulQ_i32(int32_t* out, const int32_t* x, const int32_t* w, int s, int n) {
  const int64_t r = s > 0 ? (int64_t)1 << (s - 1) : 0;
  for (int i = 0; i < n; ++i) out[i] = qsp_sat32(((int64_t)x[i] * w[i] + r) >> s);
}

void QspOpt_VecMacQ_i16i32(int32_t* acc, const int16_t* x, const int16_t* w, int s, int n) {
  const int32_t r = s > 0 ? (int32_t)1 << (s - 1) : 0;
  /* Wraps rather than overflowing; callers keep their sums in range. */
  for (int i = 0; i < n; ++i)
    acc[i] = (int32_t)((uint32_t)acc[i] + (uint32_t)(((int32_t)x[i] * w[i] + r) >> s));
}

void QspOpt_VecShl_i16i32(int32_t* out, const int16_t* in, int s, int n) {
  for (int i = 0; i < n; ++i)
    out[i] = s >= 0 ? (int32_t)((uint32_t)(int32_t)in[i] << s) : qsp_asr32(in[i], -s);
}

void QspOpt_VecShr_i16dqi16q(int16_t* out, const int16_t* m, const int8_t* q, int t, int n) {
  for (int i = 0; i < n; ++i) out[i] = (int16_t)qsp_asr32(m[i], q[i] - t);
}

int QspOpt_VecMin_i8(const int8_t* x, int n) {
  /* Starting at 31 caps the result: an empty vector, or one whose exponents are all higher, yields
     31. */
  int e = 31;
  for (int i = 0; i < n; ++i)
    if (x[i] < e) e = x[i];
  return e;
}

void QspOpt_VecAdd_i16dq(int16_t* om, int8_t* oq, const int16_t* am, const int8_t* aq,
                         const int16_t* bm, const int8_t* bq, int n) {
  for (int i = 0; i < n; ++i) {
    const int qa = aq[i], qb = bq[i];
    const int e = qa < qb ? qa : qb;
    int32_t s = qsp_asr32(am[i], qa - e) + qsp_asr32(bm[i], qb - e);
    int qe = e;
    /* One halving is enough, as two 16-bit values sum to at most 65536 in magnitude. 20000 + 20000
       at exponent 4 becomes 20000 at exponent 3. */
    if (s >= 0x8000 || s <= -0x8000) {
      s >>= 1;
      --qe;
    }
    om[i] = (int16_t)s;
    oq[i] = qsp_sat8(qe);
  }
}

void QspOpt_MatDqSubVecQ_i16dq(int16_t* om, int8_t* oq, const int16_t* m, const int8_t* q,
                               const int16_t* vec, int v, int frames, int d) {
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < d; ++k) {
      const size_t i = (size_t)f * d + k;
      const int qe = q[i];
      int32_t a = m[i], c = vec[k];
      int r = qe;
      /* Aligns to the higher exponent by shifting the other operand left, which keeps low bits.
         That shift stops at 15 so a 16-bit value stays within 32 bits; any remaining difference is
         taken off the first operand by a right shift. With qe = 20 and v = 0, c moves up 15, a
         moves down 5 and r is 15. */
      if (qe > v) {
        const int diff = qe - v;
        c = (int32_t)((uint32_t)c << (diff < 15 ? diff : 15));
        if (diff > 15) {
          a = qsp_asr32(a, diff - 15);
          r = qe - (diff - 15);
        }
      } else if (qe < v) {
        const int diff = v - qe;
        a = (int32_t)((uint32_t)a << (diff < 15 ? diff : 15));
        if (diff > 15) c = qsp_asr32(c, diff - 15);
        r = v < qe + 15 ? v : qe + 15;
      }
      int32_t x = a - c;
      int s = 0;
      while (x >= 0x8000 || x <= -0x8000) {
        x >>= 1;
        ++s;
      }
      om[i] = (int16_t)x;
      oq[i] = qsp_sat8(r - s);
    }
  }
}

void QspOpt_VecMul_i16f32(float* out, float f, const int16_t* in, int n) {
  for (int i = 0; i < n; ++i) out[i] = f * (float)in[i];
}

void QspOpt_VecMul_f32(float* out, const float* a, const float* b, int n) {
  for (int i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void QspOpt_VecMac_f32(float* out, const float* a, const float* b, const float* c, int n) {
  /* Fused, so the product is not rounded before the addition. */
  for (int i = 0; i < n; ++i) out[i] = fmaf(b[i], c[i], a[i]);
}

void QspOpt_VecSet_f32(float* out, float value, int n) {
  for (int i = 0; i < n; ++i) out[i] = value;
}

/* Writes n / 2 + 1 squared magnitudes. Entries 0 and 1 of packed are the two purely real bins, 0
   and K; the rest are re, im pairs. out must not overlap packed, since out[K] is written before
   the pairs are read. */
void QspOpt_CmxVecMod2_f32(float* out, const float* packed, int n) {
  const int K = n / 2;
  out[0] = packed[0] * packed[0];
  out[K] = packed[1] * packed[1];
  for (int k = 1; k < K; ++k) {
    const float re = packed[2 * k], im = packed[2 * k + 1];
    out[k] = re * re + im * im;
  }
}
