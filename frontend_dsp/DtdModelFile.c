/*
 * Turns text with one signed decimal integer per line into an array of floats, taking each integer
 * as the bits of a float. Both entry points feed their bytes through reader_feed, which cuts them
 * into pieces, and end with reader_finish, which parses a last line lacking a newline and hands
 * the array over. The first error stays in status and stops further parsing.
 */
#include "frontend_dsp/DtdModelFile.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "convsdk/utils/input_file.h"

/* Lines are read in pieces of at most this many characters; each piece counts as a line. */
enum { kPieceChars = 999 };
/* A model of the detector holds a few hundred thousand values; far more is not a model. */
enum { kMaxValues = 1 << 24 };

/* Starts zeroed by calloc. The unfinished piece survives between reader_feed calls, so a number
   split across two file chunks is still read whole. */
typedef struct {
  float* values;
  int count;
  int capacity;
  int status; /* 0, or the first error */
  char piece[kPieceChars + 1];
  int piece_len;
} ParamReader;

/* Capacity doubles from 256 and so lands exactly on kMaxValues, where the next value is refused. */
static void reader_push(ParamReader* r, float v) {
  if (r->count == r->capacity) {
    if (r->capacity >= kMaxValues) {
      r->status = -97;
      return;
    }
    int cap = r->capacity ? r->capacity * 2 : 256;
    /* A failed realloc leaves the old block allocated; values still points to it, and
       reader_finish frees it. */
    float* grown = (float*)realloc(r->values, (size_t)cap * sizeof(float));
    if (!grown) {
      r->status = -95;
      return;
    }
    r->values = grown;
    r->capacity = cap;
  }
  r->values[r->count++] = v;
}

/* One piece: carriage returns and line feeds go first; empty and "#" pieces are skipped. */
static void reader_end_piece(ParamReader* r) {
  if (r->status != 0) return;
  int n = 0;
  for (int i = 0; i < r->piece_len; ++i) {
    if (r->piece[i] != '\r' && r->piece[i] != '\n') r->piece[n++] = r->piece[i];
  }
  r->piece_len = 0;
  if (n == 0 || r->piece[0] == '#') return;
  int i = 0;
  while (i < n && (r->piece[i] == ' ' || (r->piece[i] >= '\t' && r->piece[i] <= '\r'))) ++i;
  int negative = 0;
  if (i < n && (r->piece[i] == '+' || r->piece[i] == '-')) negative = r->piece[i++] == '-';
  int64_t magnitude = 0;
  /* Parsing ends at the first character that is not a digit and ignores the rest, so "12 x" gives
     12. */
  for (; i < n && r->piece[i] >= '0' && r->piece[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (r->piece[i] - '0');
    /* Tested after every digit, so the 64-bit value cannot overflow however long the line is.
       2147483648 passes here because it is valid with a minus sign; without one, the check after
       the loop refuses it. */
    if (magnitude > (int64_t)INT32_MAX + 1) {
      r->status = -97; /* not a 32-bit pattern */
      return;
    }
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX) {
    r->status = -97;
    return;
  }
  /* The casts keep the bit pattern and memcpy reinterprets it without an aliasing violation:
     1065353216 is 0x3F800000, which is 1.0f, and -1082130432 is 0xBF800000, which is -1.0f. */
  uint32_t bits = (uint32_t)(int32_t)value;
  float f;
  memcpy(&f, &bits, sizeof f);
  reader_push(r, f);
}

static void reader_feed(ParamReader* r, const char* text, size_t length) {
  for (size_t k = 0; k < length && r->status == 0; ++k) {
    r->piece[r->piece_len++] = text[k];
    /* Ending a full piece resets piece_len, which keeps the write above inside the buffer. */
    if (text[k] == '\n' || r->piece_len == kPieceChars) reader_end_piece(r);
  }
}

/* On failure the values are freed and the outputs are left untouched. Input without any values
   succeeds with a count of 0 and a null array. */
static int reader_finish(ParamReader* r, int* count, float** params) {
  if (r->piece_len > 0) reader_end_piece(r);
  if (r->status != 0) {
    free(r->values);
    return r->status;
  }
  *count = r->count;
  *params = r->values;
  return 0;
}

int Model_parseParams(const char* text, size_t length, int* count, float** params) {
  if (!count || !params || (!text && length > 0)) return -97;
  ParamReader* r = (ParamReader*)calloc(1, sizeof *r);
  if (!r) return -95;
  reader_feed(r, text, length);
  int status = reader_finish(r, count, params);
  free(r);
  return status;
}

int Model_loadParams(const char* path, int* count, float** params) {
  if (!path || !path[0] || !count || !params) return -97;
  if (!InputFile_CheckLayerModel(path)) return -97;
  FILE* file = fopen(path, "rb");
  if (!file) return -97;
  ParamReader* r = (ParamReader*)calloc(1, sizeof *r);
  if (!r) {
    fclose(file);
    return -95;
  }
  char chunk[4096];
  size_t got;
  while (r->status == 0 && (got = fread(chunk, 1, sizeof chunk, file)) > 0) reader_feed(r, chunk, got);
  /* Must be asked before fclose; fread returns 0 for an error as well as for the end of the file. */
  int read_error = ferror(file);
  fclose(file);
  if (read_error && r->status == 0) r->status = -97;
  int status = reader_finish(r, count, params);
  free(r);
  return status;
}
