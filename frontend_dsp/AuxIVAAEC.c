/*
 * Learns, bin by bin, the linear path from one or two references to the microphones, by averaging
 * their correlations with exponential forgetting and dividing by the reference power. With the
 * subtract flag, a block's echo is first predicted and removed with the path learnt so far; then
 * the block enters the averages and the path is recomputed. Averages and path belong to each
 * estimator, but the scratch containers are shared by those built from one template, so their
 * process calls must not overlap in time. One microphone with one reference takes a fused loop
 * instead of the general kernels.
 */
#include "frontend_dsp/AuxIVAAEC.h"

#include <assert.h>
#include <stdlib.h>

#include "frontend_dsp/SseComplex.h"

#include "frontend_dsp/Blas.h"

/* Added to the averaged reference power before dividing. With a silent reference the power is 0
   and the inverse is 1 / 0.001 = 1000, so a zero cross-correlation still gives a finite, zero
   path. */
#define AUX_REGULARISER 0.001f

int AuxIVAAEC_init(const AuxIVAAEC* tmpl, int nummics, int numrefs, int numbins, int subtract,
                   AuxIVAAEC** out, float factor) {
  assert(out != NULL);
  *out = NULL;
  /* Zeroed memory matters: unset pointers stay null and owns_shared stays 0, so a half-built
     estimator can go to AuxIVAAEC_free. */
  AuxIVAAEC* e = (AuxIVAAEC*)calloc(1, sizeof(AuxIVAAEC));
  if (e == NULL) return FE_ERR_MEMORY;
  int rc = FE_OK;
  if (tmpl != NULL) {
    e->nummics = tmpl->nummics;
    e->numrefs = tmpl->numrefs;
    e->numbins = tmpl->numbins;
    e->subtract = tmpl->subtract;
    /* The pointers are copied, not the contents, so a change to alpha through one estimator
       reaches all that share it. */
    e->alpha = tmpl->alpha;
    e->complement = tmpl->complement;
    e->ref_view = tmpl->ref_view;
    e->ref_inv = tmpl->ref_inv;
  } else {
    assert(nummics > 0 && (numrefs == 1 || numrefs == 2) && numbins > 0);
    assert(factor >= 0.0f && factor <= 1.0f);
    e->nummics = nummics;
    e->numrefs = numrefs;
    e->numbins = numbins;
    e->subtract = subtract;
    /* Set before the first allocation, so that a failure further down also releases the shared
       containers already made. */
    e->owns_shared = 1;
    rc = Vector_init(numbins, 0, &e->alpha);
    if (rc == FE_OK) rc = Vector_init(numbins, 0, &e->complement);
    if (rc == FE_OK) rc = ComplexVector_init(numbins, 1, &e->ref_view);
    if (rc == FE_OK && numrefs == 2) rc = ComplexTensor3_init(2, 2, numbins, 0, &e->ref_inv);
    if (rc == FE_OK) Vector_fill(e->alpha, factor);
  }
  if (rc == FE_OK) rc = ComplexTensor3_init(e->nummics, e->numrefs, e->numbins, 0, &e->cross);
  if (rc == FE_OK) rc = ComplexTensor3_init(e->nummics, e->numrefs, e->numbins, 0, &e->path);
  if (rc == FE_OK && e->numrefs == 1) rc = Vector_init(e->numbins, 0, &e->ref_power);
  if (rc == FE_OK && e->numrefs == 2)
    rc = ComplexTensor3_init(2, 2, e->numbins, 0, &e->ref_corr);
  if (rc != FE_OK) {
    AuxIVAAEC_free(e);
    return rc;
  }
  *out = e;
  return FE_OK;
}

void AuxIVAAEC_free(AuxIVAAEC* e) {
  if (e == NULL) return;
  /* An estimator built from a template skips these, since the template's owner still uses them.
     Containers that were not needed, such as ref_inv with one reference, are passed on as null. */
  if (e->owns_shared) {
    Vector_free(e->alpha);
    Vector_free(e->complement);
    ComplexVector_free(e->ref_view);
    ComplexTensor3_free(e->ref_inv);
  }
  ComplexTensor3_free(e->cross);
  ComplexTensor3_free(e->path);
  Vector_free(e->ref_power);
  ComplexTensor3_free(e->ref_corr);
  free(e);
}

const ComplexTensor3* AuxIVAAEC_echoPath(const AuxIVAAEC* e) { return e->path; }

/* The shared scratch needs no reset, as each block rewrites it before reading it. With the path at
   zero, the next block's predicted echo is zero. */
void AuxIVAAEC_restart(AuxIVAAEC* e) {
  ComplexTensor3_zeroRows(e->cross, 0, e->cross->numrows);
  ComplexTensor3_zeroRows(e->path, 0, e->path->numrows);
  if (e->ref_power) Vector_fill(e->ref_power, 0.0f);
  if (e->ref_corr) ComplexTensor3_zeroRows(e->ref_corr, 0, e->ref_corr->numrows);
}

#if defined(DSP_AVX_AT_RUN_TIME)
/* process_one_one's SSE2 loop on eight bins per step; the same operations per bin, so the same
 * bits. Returns the bins done. */
DSP_AVX static int one_one_avx(AuxIVAAEC* e, const DspComplex* mic, const DspComplex* ref) {
  const float* alpha = e->alpha->data;
  float* comp = e->complement->data;
  float* power = e->ref_power->data;
  DspComplex* cross = e->cross->fibres[0][0];
  DspComplex* path = e->path->fibres[0][0];
  const __m256 one = _mm256_set1_ps(1.0f), reg = _mm256_set1_ps(AUX_REGULARISER);
  int k = 0;
  for (; k + 8 <= e->numbins; k += 8) {
    __m256 mr, mi, rr, ri, cr, ci;
    avx_deal(&mic[k].re, &mr, &mi);
    avx_deal(&ref[k].re, &rr, &ri);
    avx_deal(&cross[k].re, &cr, &ci);
    /* The weight 1 - alpha is computed afresh because the shared complement receives the inverse
       power further down. */
    const __m256 a = _mm256_loadu_ps(alpha + k), c = _mm256_sub_ps(one, a);
    /* mic times the conjugate of ref: the real part is mr rr + mi ri, the imaginary part mi rr -
       mr ri. */
    const __m256 pr = _mm256_add_ps(_mm256_mul_ps(mr, rr), _mm256_mul_ps(mi, ri));
    const __m256 pi = _mm256_sub_ps(_mm256_mul_ps(mi, rr), _mm256_mul_ps(mr, ri));
    const __m256 xr = _mm256_add_ps(_mm256_mul_ps(a, cr), _mm256_mul_ps(c, pr));
    const __m256 xi = _mm256_add_ps(_mm256_mul_ps(a, ci), _mm256_mul_ps(c, pi));
    avx_weave(&cross[k].re, xr, xi);
    const __m256 p = _mm256_add_ps(_mm256_mul_ps(rr, rr), _mm256_mul_ps(ri, ri));
    const __m256 pw =
        _mm256_add_ps(_mm256_mul_ps(a, _mm256_loadu_ps(power + k)), _mm256_mul_ps(c, p));
    _mm256_storeu_ps(power + k, pw);
    const __m256 inv = _mm256_div_ps(one, _mm256_add_ps(pw, reg));
    _mm256_storeu_ps(comp + k, inv);
    avx_weave(&path[k].re, _mm256_mul_ps(inv, xr), _mm256_mul_ps(inv, xi));
  }
  return k;
}
#endif

/* One microphone and one reference (each level-one bin's estimator): the steps of the general
 * path below fused into one pass over the bins, each entry computed by the same operations in
 * the same order, so with the same bits. */
static void process_one_one(AuxIVAAEC* e, const DspComplex* restrict mic, const DspComplex* restrict ref) {
  /* The restrict qualifiers require that mic and ref do not overlap the estimator's own arrays,
     which are written as the loop runs. */
  const float* restrict alpha = e->alpha->data;
  float* restrict comp = e->complement->data;
  float* restrict power = e->ref_power->data;
  DspComplex* restrict cross = e->cross->fibres[0][0];
  DspComplex* restrict path = e->path->fibres[0][0];
  /* raw counts the entries with the pad up to a whole group of four. For 15 bins in 4 groups it is
     16: AVX does bins 0 to 7, SSE2 8 to 11, the scalar loop 12 to 14, and the last loop entry 15. */
  const int numbins = e->numbins, raw = 4 * e->complement->groups;
  int k = 0;
#if defined(DSP_AVX_AT_RUN_TIME)
  if (dsp_has_avx()) k = one_one_avx(e, mic, ref);
#endif
#if defined(__SSE2__)
  /* Four bins at a time, real and imaginary parts apart: the same operations per bin. */
  const __m128 one = _mm_set1_ps(1.0f), reg = _mm_set1_ps(AUX_REGULARISER);
  for (; k + 4 <= numbins; k += 4) {
    __m128 mr, mi, rr, ri, cr, ci;
    sse_deal(&mic[k].re, &mr, &mi);
    sse_deal(&ref[k].re, &rr, &ri);
    sse_deal(&cross[k].re, &cr, &ci);
    const __m128 a = _mm_loadu_ps(alpha + k), c = _mm_sub_ps(one, a);
    const __m128 pr = _mm_add_ps(_mm_mul_ps(mr, rr), _mm_mul_ps(mi, ri));
    const __m128 pi = _mm_sub_ps(_mm_mul_ps(mi, rr), _mm_mul_ps(mr, ri));
    const __m128 xr = _mm_add_ps(_mm_mul_ps(a, cr), _mm_mul_ps(c, pr));
    const __m128 xi = _mm_add_ps(_mm_mul_ps(a, ci), _mm_mul_ps(c, pi));
    sse_weave(&cross[k].re, xr, xi);
    const __m128 p = _mm_add_ps(_mm_mul_ps(rr, rr), _mm_mul_ps(ri, ri));
    const __m128 pw = _mm_add_ps(_mm_mul_ps(a, _mm_loadu_ps(power + k)), _mm_mul_ps(c, p));
    _mm_storeu_ps(power + k, pw);
    const __m128 inv = _mm_div_ps(one, _mm_add_ps(pw, reg));
    _mm_storeu_ps(comp + k, inv);
    const __m128 wr = _mm_mul_ps(inv, xr), wi = _mm_mul_ps(inv, xi);
    sse_weave(&path[k].re, wr, wi);
  }
#endif
  /* The bins left, then the pad (complement 0, inverse 0). */
  for (; k < numbins; ++k) {
    const float a = alpha[k], c = 1.0f - a;
    /* cross = a cross + c mic ref^H */
    const float pr = mic[k].re * ref[k].re + mic[k].im * ref[k].im;
    const float pi = mic[k].im * ref[k].re - mic[k].re * ref[k].im;
    const float xr = a * cross[k].re + c * pr, xi = a * cross[k].im + c * pi;
    cross[k].re = xr;
    cross[k].im = xi;
    /* power = a power + c |ref|^2; the path is cross / (power + regulariser) */
    const float pw = a * power[k] + c * (ref[k].re * ref[k].re + ref[k].im * ref[k].im);
    power[k] = pw;
    /* Example from a zero state with alpha 0.9, ref 2 and mic 1: cross is 0.1 * 2 = 0.2, power 0.1
       * 4 = 0.4, and the path 0.2 / 0.401 = 0.499, just under the true ratio 0.5. */
    const float inv = 1.0f / (pw + AUX_REGULARISER);
    comp[k] = inv;
    path[k].re = inv * xr;
    path[k].im = inv * xi;
  }
  /* A new-data weight of 0 keeps zero pad entries at zero. Multiplying by 0.0f, as the general
     path does with its zero complement, also gives zeros of the same sign. */
  for (; k < raw; ++k) {
    const float a = alpha[k], c = 0.0f;
    const float pr = mic[k].re * ref[k].re + mic[k].im * ref[k].im;
    const float pi = mic[k].im * ref[k].re - mic[k].re * ref[k].im;
    const float xr = a * cross[k].re + c * pr, xi = a * cross[k].im + c * pi;
    cross[k].re = xr;
    cross[k].im = xi;
    power[k] = a * power[k] + c * (ref[k].re * ref[k].re + ref[k].im * ref[k].im);
    comp[k] = 0.0f;
    path[k].re = 0.0f * xr;
    path[k].im = 0.0f * xi;
  }
}

void AuxIVAAEC_processRow(AuxIVAAEC* e, const DspComplex* mic, const DspComplex* ref) {
  /* Bare rows carry no lengths, so only the estimator's own shape can be checked here. */
  assert(e->nummics == 1 && e->numrefs == 1 && !e->subtract);
  process_one_one(e, mic, ref);
}

void AuxIVAAEC_process(AuxIVAAEC* e, const ComplexMatrix* mic, const ComplexMatrix* ref,
                       ComplexMatrix* nearend, ComplexMatrix* echo) {
  assert(mic->numrows == e->nummics && mic->numcols == e->numbins);
  assert(ref->numrows == e->numrefs && ref->numcols == e->numbins);
  if (e->subtract) {
    assert(nearend->numrows == e->nummics && nearend->numcols == e->numbins);
    assert(echo->numrows == e->nummics && echo->numcols == e->numbins);
    /* This must run before the update, so that a block is cleaned with a path that has not seen
       it. The update reads mic again afterwards, so nearend must be a different matrix. */
    BLAS_multiply_ctcm(e->path, ref, echo);
    BLAS_subtract_cmcm(mic, echo, nearend);
  }
  if (e->nummics == 1 && e->numrefs == 1) {
    process_one_one(e, mic->rows[0], ref->rows[0]);
    return;
  }
  {
    /* Refilled for every block, because the one-reference branch below, or another estimator
       sharing this vector, may have left inverse powers in it. */
    float* comp = e->complement->data;
    const float* alpha = e->alpha->data;
    const int raw = 4 * e->complement->groups;
    int k = 0;
    for (; k < e->numbins; ++k) comp[k] = 1.0f - alpha[k];
    for (; k < raw; ++k) comp[k] = 0.0f;
  }
  BLAS_updateCorr_vcmcm(e->alpha, e->cross, e->complement, mic, ref, e->cross);
  if (e->numrefs == 2) {
    /* Two references can be correlated with each other, so a single power per bin is not enough:
       their 2x2 correlation is averaged, inverted with the regulariser on its diagonal, and
       applied to the cross-correlation. */
    BLAS_updateCorr_vcm(e->alpha, e->ref_corr, e->complement, ref, e->ref_corr);
    BLAS_hinv2AEC_ct(e->ref_corr, e->ref_inv, AUX_REGULARISER);
    BLAS_multiply_ctct(e->cross, e->ref_inv, e->path);
  } else {
    ComplexMatrix_row(ref, 0, e->ref_view);
    /* The power update needs complement as 1 - alpha, and the next call overwrites it with the
       inverse power, so these steps cannot be swapped. The cross-correlation above has already
       used the weights by then. */
    BLAS_updateCorr_vcv(e->alpha, e->ref_power, e->complement, e->ref_view, e->ref_power);
    BLAS_entryInv_v(e->ref_power, e->complement, AUX_REGULARISER);
    /* One inverse per bin scales the cross-correlation of every microphone, as they all share the
       single reference. */
    BLAS_multiply_vct(e->complement, e->cross, e->path);
  }
}
