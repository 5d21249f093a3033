/* Constant tables written by tools/design_filter_tables.py (see there for the design). */
#ifndef FRONTEND_DSP_FILTERTABLES_H_
#define FRONTEND_DSP_FILTERTABLES_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Low-delay filter-bank prototypes: type 1 (6 x 160 taps), type 5 (6 x 320 taps). */
extern const float PPFBank_prototype1[960];
extern const float PPFBank_prototype5[1920];

/* Third-order Butterworth high-pass at 16 kHz: b0, b1, b2, b3, 1, a1, a2, a3. */
extern const float HPF50[8];
extern const float HPF75[8];
extern const float HPF100[8];
extern const float HPF125[8];
extern const float HPF150[8];
extern const float HPF175[8];
extern const float HPF200[8];
extern const float HPF225[8];
extern const float HPF250[8];
extern const float HPF275[8];

#ifdef __cplusplus
}
#endif

#endif /* FRONTEND_DSP_FILTERTABLES_H_ */
