#ifndef TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_UTIL_H_
#define TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_pipeline.h"

namespace fe_testing {

// 16-bit samples of a raw test file of the front end's audio folder (empty when missing).
std::vector<int16_t> ReadAudio(const std::string& name);
// float64 values of a file.
std::vector<double> ReadDoubles(const std::string& path);
std::string AudioPath(const std::string& name);
std::string RefPath(const std::string& name);

// A pipeline built from option lines (joined with newlines); Init's code in *code.
std::unique_ptr<quor::FrontendPipeline> MakePipeline(const std::vector<std::string>& lines,
                                                     int* code = nullptr);

// Runs one utterance of `audio` through the pipeline in pushes of `chunk` samples and returns
// every frame, one after the other (frames x dimension values).
std::vector<float> RunUtterance(quor::FrontendPipeline& fe, const std::vector<int16_t>& audio,
                                size_t chunk = 1000);

// Pops every waiting frame.
std::vector<float> PopAll(quor::FrontendPipeline& fe);

// Names of the pipeline's stages in creation order.
std::vector<std::string> StageNames(const quor::FrontendPipeline& fe);

}  // namespace fe_testing

#endif  // TESTS_COMMON_ENGINE_CORE_FE_FE_TEST_UTIL_H_
