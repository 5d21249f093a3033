#ifndef CONVSDK_ENGINE_KWS_H_
#define CONVSDK_ENGINE_KWS_H_

// The engine's view of the on-device keyword spotter is the keyword service's own
// interface; Kws::Create makes the built-in service unless a factory is installed.
#include "common/engine_core/kws/kws.h"

#endif  // CONVSDK_ENGINE_KWS_H_
