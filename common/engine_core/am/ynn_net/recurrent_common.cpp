/*
 * Gives layer code its shape checks, its Kaldi item readers and the handling of bidirectional LSTM
 * state lists. Refused shapes and failed streams end in a log line and false. The state lists hold
 * untyped pointers, so the creating and deleting functions must agree on which slot has which
 * type.
 */
#include "common/engine_core/am/ynn_net/recurrent_common.h"

#include <cstring>

#include "common/engine_core/am/ynn_kaldi_utility.h"
#include "convsdk/utils/log.h"

namespace quor {
namespace ynn_layers {

void LayerError(const char* source, int line, const char* function, const std::string& text) {
  convsdk::logsdk::LogMessage("Error", function, source, line) << text;
}

std::string ShapePrefix(int32_t layer_type, int32_t matrix_type) {
  std::ostringstream text;
  text << "layer type " << layer_type << " matrix type " << matrix_type << ": ";
  return text.str();
}

std::string ShapeOf(const char* name, uint64_t rows, uint64_t cols) {
  std::ostringstream text;
  text << name << " " << rows << "x" << cols;
  return text.str();
}

bool CheckInput(const char* source, int32_t layer_type, int32_t matrix_type, uint64_t in_rows,
                uint64_t v_dim, size_t states, size_t expected_states) {
  if (in_rows == v_dim && states == expected_states) return true;
  std::ostringstream text;
  text << ShapePrefix(layer_type, matrix_type) << "input of " << in_rows << " rows for " << v_dim
       << ", state list of " << states << " entries for " << expected_states;
  LayerError(source, __LINE__, "forwardProp", text.str());
  return false;
}

namespace {

bool CheckStream(std::istream& is, const char* source, const char* function, const char* error) {
  // fail() covers badbit as well as failbit; reaching the end of the data without a failed read is
  // no error.
  if (!is.fail()) return true;
  LayerError(source, __LINE__, function, error);
  return false;
}

}  // namespace

bool ReadKaldiMatrixItem(std::istream& is, ynnFloatRuntimeMatrix* target, const char* source,
                         const char* function, const char* error) {
  kaldi::utility::ReadMatrix(is, target);
  return CheckStream(is, source, function, error);
}

bool ReadKaldiVectorItem(std::istream& is, ynnFloatRuntimeMatrix* target, const char* source,
                         const char* function, const char* error) {
  kaldi::utility::ReadVector(is, target);
  return CheckStream(is, source, function, error);
}

bool ReadKaldiPeepholeItem(std::istream& is, ynnFloatRuntimeMatrix* peephole, size_t column,
                           const char* source, const char* function, const char* error) {
  ynnFloatRuntimeMatrix v;
  kaldi::utility::ReadVector(is, &v);
  const bool ok = CheckStream(is, source, function, error);
  // Column 0 fixes the row count for the whole matrix: with 512-entry vectors it grows 512x1,
  // 512x2, 512x3. An empty first vector gives a 0x0 matrix.
  if (column == 0) {
    peephole->Resize(v.num_rows_, v.num_rows_ > 0 ? 1 : 0);
  } else if (v.num_rows_ == peephole->num_rows_ && peephole->num_cols_ == column) {
    // Same rows, one more column: the earlier columns stay in place.
    peephole->Resize(peephole->num_rows_, column + 1);
  } else {
    // Reached on a differing length and also when columns come out of order, such as column 2
    // while one is held.
    return false;
  }
  if (v.num_rows_ > 0) std::memcpy(peephole->Col(column), v.Col(0), v.num_rows_ * sizeof(float));
  return ok;
}

void BlstmInitStates(std::vector<void*>& states, size_t count) {
  // Old pointers are overwritten, not freed, so a filled list has to go through BlstmDeleteStates
  // first. `count` must be at least 1; 5 gives matrices in slots 0 to 3 and the ring in slot 4.
  states.assign(count, nullptr);
  for (size_t i = 0; i + 1 < count; ++i) states[i] = new ynnFloatRuntimeMatrix();
  states[count - 1] = new ynnFloatRuntimeMatrixCircularBuffer();
}

void BlstmDeleteStates(std::vector<void*>& states) {
  if (states.empty()) return;
  for (size_t i = 0; i + 1 < states.size(); ++i) {
    delete static_cast<ynnFloatRuntimeMatrix*>(states[i]);
  }
  delete static_cast<ynnFloatRuntimeMatrixCircularBuffer*>(states.back());
  // The emptied list makes a second call return at the top instead of deleting twice.
  states.clear();
}

}  // namespace ynn_layers
}  // namespace quor
