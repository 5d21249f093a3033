/*
 * Supplies the neutral defaults for decoders that keep no dynamic-threshold state.
 */
#include "common/engine_core/kwsr/decoder.h"

namespace quor {

Decoder::~Decoder() = default;

int Decoder::GetThresholdStatus() const { return 0; }

void Decoder::ClearThresholdStatusLow() {}

}  // namespace quor
