#ifndef COMMON_ENGINE_CORE_AM_YNN_KALDI_UTILITY_H_
#define COMMON_ENGINE_CORE_AM_YNN_KALDI_UTILITY_H_

#include <istream>
#include <string>

#include "common/engine_core/am/ynn_runtime.h"

namespace quor {
namespace kaldi {
namespace utility {

// Token reading for the Kaldi network readers. Unlike quor::kaldi::ReadToken and friends these
// never throw on a bad token: they log one Error through the engine log and return, and the
// reader goes on (out of step, if the file is damaged). Numbers read through the Kaldi stream
// primitives still throw their errors.
//
// A token is a run of non-white-space characters (leading white space skipped); in binary
// files it is followed by exactly one white-space character, which these functions consume.
//
// Orientation: a Kaldi matrix of R rows (output units) and C columns (inputs) becomes a
// runtime matrix of C rows and R columns, Kaldi row r as runtime column r; a Kaldi vector of n
// values becomes an n x 1 runtime matrix.

// Reads one token into *token (unchanged when extraction fails), then consumes one character.
void ReadToken(std::istream& is, bool binary, std::string* token);
// Reads one token, consumes one character, and logs when it is not `token`.
void ExpectToken(std::istream& is, bool binary, const char* token);
// Accepts "first second" or "second" alone.
void ExpectOneOrTwoTokens(std::istream& is, bool binary, const std::string& first,
                          const std::string& second);
// Binary "FV", a Kaldi int n, n floats, into an n x 1 target. Another kind is logged and then
// read as if it were this one. A negative n, or one larger than the bytes left, logs an Error
// and leaves the target empty; a short read logs and leaves the values that arrived (m x 1).
// True only for a whole uncompressed float vector.
bool ReadVector(std::istream& is, ynnFloatRuntimeMatrix* target);
// Binary "FM", Kaldi ints R and C, R x C floats row by row, into a C x R target (orientation
// above). Failures as ReadVector; a short read keeps the Kaldi rows that arrived whole.
// True only for a whole uncompressed float matrix.
bool ReadMatrix(std::istream& is, ynnFloatRuntimeMatrix* target);

}  // namespace utility
}  // namespace kaldi
}  // namespace quor

#endif  // COMMON_ENGINE_CORE_AM_YNN_KALDI_UTILITY_H_
