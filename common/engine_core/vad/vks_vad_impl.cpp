/*
 * Keeps one process-wide registry of voice activity engines and of the networks they run on. The
 * static VksVad calls reach it through VksVadImpl::Instance(). Create finds or loads the network
 * for its model path, builds an NNVad on it and records the engine in instances_; Delete takes the
 * engine out again. Outside the destructor, mutex_ is held for each lookup or change of instance_,
 * instances_ and models_. A loaded network is shared by later engines with the same model path and
 * stays cached until the registry is destroyed.
 */
#include <cstdlib>
#include <string>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_log.h"
#include "common/engine_core/vad/vadx_options.h"
#include "common/engine_core/vad/vks_vad.h"
#include "convsdk/utils/input_file.h"
#include "frontend_dsp/QspOptNet.h"

namespace {
constexpr const char* kSource = "vks_vad_impl.cpp";
}  // namespace

std::recursive_mutex VksVadImpl::mutex_;
VksVadImpl* VksVadImpl::instance_ = nullptr;

VksVadImpl* VksVadImpl::Instance() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (instance_ == nullptr) instance_ = new VksVadImpl();
  return instance_;
}

VksVadImpl::~VksVadImpl() {
  // Engines go before the networks, because an NNVad is built on a raw pointer that may belong to
  // models_.
  for (VksVad* vad : instances_) delete vad;
  instances_.clear();
  for (auto& entry : models_) QspOpt_ReleaseModel(entry.second);
  models_.clear();
}

QspOptModel* VksVadImpl::LoadNet(const char* cfg_path, const char* model_path) {
  if (cfg_path == nullptr || cfg_path[0] == '\0') {
    VAD_LOG("Error") << "Invalid cfg file! " << (cfg_path != nullptr ? cfg_path : "") << "not exit!\n";
    return nullptr;
  }
  quor::VADXOptions opts;
  quor::ParseOptions po("vad params initialize");
  opts.Register(&po, "NNVAD");
  // An option file refused by the input limits fails the load; other faults keep defaults.
  if (po.ReadConfigFile(cfg_path) != 0) {
    const std::string refusal = convsdk::TakeInputRefusal();
    if (!refusal.empty()) {
      convsdk::NoteInputRefusal(refusal);
      return nullptr;
    }
  }
  // A path passed by the caller wins over the vad_model_path held in opts. If both are empty there
  // is nothing to load and the result is null.
  if (model_path != nullptr && model_path[0] != '\0') opts.vad_model_path = model_path;
  if (opts.vad_model_path.empty()) return nullptr;
  return QspOpt_CreateModelFromBin(opts.vad_model_path.c_str());
}

VksVad* VksVadImpl::Create(const char* cfg_path, const char* model_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string key = model_path != nullptr ? model_path : "";
  QspOptModel* model = nullptr;
  auto it = models_.find(key);
  if (it != models_.end()) {
    model = it->second;
  } else {
    model = LoadNet(cfg_path, model_path);
    // A failed load is not remembered: a later Create (the file may have arrived) retries.
    if (model != nullptr) models_[key] = model;
  }
  quor::NNVad* vad = nullptr;
  try {
    // The constructor runs even when model is null after a failed load. The engine is turned down
    // only by an exception or by a non-empty Refusal(), and in both cases it never enters
    // instances_.
    vad = new quor::NNVad(cfg_path, model);
  } catch (const std::exception& e) {
    VAD_LOG("Error") << "voice activity engine not created: " << e.what();
    return nullptr;
  }
  if (!vad->Refusal().empty()) {
    VAD_LOG("Error") << "voice activity engine refused for " << (cfg_path != nullptr ? cfg_path : "")
                     << " and " << key << ": " << vad->Refusal();
    delete vad;
    return nullptr;
  }
  instances_.push_back(vad);
  return vad;
}

void VksVadImpl::Delete(VksVad* vad) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (vad == nullptr) return;
  // Only a pointer found in the list is deleted, so an unknown one is ignored. The engine's
  // network stays in models_ for the next Create.
  for (auto it = instances_.begin(); it != instances_.end(); ++it) {
    if (*it == vad) {
      instances_.erase(it);
      delete vad;
      return;
    }
  }
}

size_t VksVadImpl::CachedModelCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return models_.size();
}

VksVad* VksVad::Create(const char* cfg_path, const char* model_path) {
  return VksVadImpl::Instance()->Create(cfg_path, model_path);
}

void VksVad::Destroy(VksVad* vad) { VksVadImpl::Instance()->Delete(vad); }

void VksVadResult_Release(VksVadResult** result) {
  VksVadImpl::Instance();
  quor::NNVad::FreeApiOutputBuf(result);
}

void VksVadResultWithDoa_Release(VksVadResultWithDoa** result) {
  VksVadImpl::Instance();
  quor::NNVad::FreeApiOutputBufWithDoa(result);
}
