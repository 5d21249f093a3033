// The grammar slots of the keyword service.
#include <ctime>

#include "common/engine_core/kws/kws_impl.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"

namespace vkssdk {
namespace {
constexpr const char* kTag = "VksSdk::KwsImpl, Grammar";
constexpr const char* kCostTag = "cost time";
// These paths are relative to res_dir_ and are joined to it where they are used.
constexpr const char* kMainFile = "kws/keywords.json";
constexpr const char* kIsolatedFile = "kws/keywords_isolated.json";
constexpr const char* kIsolatedCfg = "kws/kwsr_isolated.cfg";
constexpr const char* kIsolatedDir = "kws";
using convsdk::logsdk::Log;

// Has to pass before a type indexes KwsGrammarTable or grammars_.
bool ValidType(int type) { return type >= 0 && type < kKwsGrammarTypes; }
}  // namespace

// Gives each type an empty slot: first is the grammar the slot owns, second its activation flag.
// Clearing drops the pointers without destroying anything, so slots that hold grammars need
// ReleaseGrammarInst first.
void KwsImpl::InitGrammarInst() {
  grammars_.clear();
  for (int t = 0; t < kKwsGrammarTypes; ++t) grammars_[t] = {nullptr, true};
}

// Destroys the grammars but keeps the slots and their activation flags. Each pointer becomes null
// afterwards, so a second call finds nothing left to destroy.
void KwsImpl::ReleaseGrammarInst() {
  for (auto& slot : grammars_) {
    if (slot.second.first != nullptr) {
      VksKwsGrammar* g = slot.second.first;
      (void)backend_.destroy_grammar(&g);
      slot.second.first = nullptr;
    }
  }
}

// Replaces the grammar of one slot in a fixed order: create and compile the new one, unload the
// old one from the recognizer, destroy it, then store and load the new one. With is_file true,
// content is a path, as LoadDefaultGrammar passes it.
int KwsImpl::LoadGrammar(KwsGrammarType type, const char* content, bool is_file) {
  Log::i(kTag, __LINE__, "%s load grammar with content %s, type %d [begin]", name_.c_str(),
         content != nullptr ? content : "", static_cast<int>(type));
  if (!ValidType(type)) {
    Log::e(kTag, __LINE__, "%s no grammar slot of type %d", name_.c_str(),
           static_cast<int>(type));
    return kKwsInvalidParam;
  }
  // Without a recognizer the call loads nothing and still returns 0, even for null content, since
  // that is tested later.
  if (recognizer_ == nullptr) {
    Log::e(kTag, __LINE__, "%s recognizer not created", name_.c_str());
    Log::e(kTag, __LINE__, "%s load customized grammar [skipped]", name_.c_str());
    return 0;
  }
  if (content == nullptr) return kKwsInvalidParam;
  const char* slot_name = KwsGrammarTable[type].name;
  // Held through compilation to the end, so a slot and what the recognizer has loaded change
  // together. UnLoadGrammar and LoadCustomGrammar take the same mutex, so none of them may be
  // called with it held.
  std::lock_guard<std::mutex> lock(rec_mutex_);
  // The new grammar is compiled first, so that a failure keeps the slot as it was.
  VksKwsGrammar* grammar = nullptr;
  if (backend_.create_grammar(&grammar, recognizer_) != 0 || grammar == nullptr) {
    Log::e(kTag, __LINE__, "%s error in creating %s grammar", name_.c_str(), slot_name);
    Log::e(kTag, __LINE__, "%s load %s grammar [skipped]", name_.c_str(), slot_name);
    return kKwsGrammarCreateFailed;
  }
  Log::i(kTag, __LINE__, "%s compile %s grammar [begin]", name_.c_str(), slot_name);
  // std::clock counts processor time, not elapsed time, and the factor 1e-6 turns its POSIX unit
  // of a millionth of a second into seconds.
  const std::clock_t t0 = std::clock();
  if (grammar->Compile(content, is_file) != 0) {
    Log::e(kTag, __LINE__, "%s compile customized grammar [failed]", name_.c_str());
    (void)backend_.destroy_grammar(&grammar);
    return kKwsGrammarCompileFailed;
  }
  Log::i(kTag, __LINE__, "%s compile %s grammar [done]", name_.c_str(), slot_name);
  Log::i(kCostTag, __LINE__, "%s spend time %fs.", "compile grammar",
         static_cast<double>(std::clock() - t0) * 1e-6);
  (void)recognizer_->UnLoadGrammar(slot_name);
  // The recognizer was told to drop this slot's name just before, so the old grammar is no longer
  // registered under it when it is destroyed.
  auto& slot = grammars_[type];
  if (slot.first != nullptr) {
    VksKwsGrammar* old = slot.first;
    (void)backend_.destroy_grammar(&old);
    slot.first = nullptr;
  }
  // From here the slot owns the grammar; the next load of this type, UnLoadGrammar or
  // ReleaseGrammarInst destroys it.
  slot.first = grammar;
  const std::clock_t t1 = std::clock();
  // Only the isolated grammar is loaded with a configuration file and a directory; the other types
  // pass null for both.
  if (type == kKwsGrammarIsolated) {
    const std::string cfg = convsdk::Path::Combine(res_dir_, kIsolatedCfg);
    const std::string dir = convsdk::Path::Combine(res_dir_, kIsolatedDir);
    (void)recognizer_->LoadGrammar(grammar, slot_name, cfg.c_str(), dir.c_str());
  } else {
    (void)recognizer_->LoadGrammar(grammar, slot_name, nullptr, nullptr);
  }
  Log::i(kCostTag, __LINE__, "%s spend time %fs.", "load grammar",
         static_cast<double>(std::clock() - t1) * 1e-6);
  Log::i(kTag, __LINE__, "%s load %s grammar [done]", name_.c_str(), slot_name);
  return 0;
}

// Failures of the recognizer or of the destruction are logged only: the slot is emptied and 0
// returned all the same. The activation flag stays, so it still applies to a grammar loaded into
// the slot later.
int KwsImpl::UnLoadGrammar(KwsGrammarType type) {
  if (!ValidType(type)) {
    Log::e(kTag, __LINE__, "%s no grammar slot of type %d", name_.c_str(),
           static_cast<int>(type));
    return kKwsInvalidParam;
  }
  const char* slot_name = KwsGrammarTable[type].name;
  Log::i(kTag, __LINE__, "%s unload %s gramamr [begin]", name_.c_str(), slot_name);
  if (recognizer_ == nullptr) return 0;
  std::lock_guard<std::mutex> lock(rec_mutex_);
  if (recognizer_->UnLoadGrammar(slot_name) != 0) {
    Log::e(kTag, __LINE__, "%s unload %s gramamr failed", name_.c_str(), slot_name);
  }
  auto& slot = grammars_[type];
  if (slot.first != nullptr) {
    VksKwsGrammar* g = slot.first;
    if (backend_.destroy_grammar(&g) != 0) {
      Log::e(kTag, __LINE__, "%s destory %s gramamr err", name_.c_str(), slot_name);
    }
    slot.first = nullptr;
  }
  Log::i(kTag, __LINE__, "%s unload %s gramamr [done]", name_.c_str(), slot_name);
  return 0;
}

// The main grammar is required and the isolated one optional: if its file is absent it is skipped,
// and if it fails to load the error is logged and the result is still 0. No lock is taken here
// because LoadGrammar takes rec_mutex_ itself.
int KwsImpl::LoadDefaultGrammar() {
  const std::string main_path = convsdk::Path::Combine(res_dir_, kMainFile);
  const std::string isolated_path = convsdk::Path::Combine(res_dir_, kIsolatedFile);
  Log::i(kTag, __LINE__, "main grammar path: %s, isolated grammar path: %s", main_path.c_str(),
         isolated_path.c_str());
  if (LoadGrammar(kKwsGrammarMain, main_path.c_str(), true) != 0) {
    Log::e(kTag, __LINE__, "error in loading main grammar with path %s", main_path.c_str());
    return kKwsLoadFailed;
  }
  if (convsdk::File::IsExistence(isolated_path.c_str()) &&
      LoadGrammar(kKwsGrammarIsolated, isolated_path.c_str(), true) != 0) {
    Log::e(kTag, __LINE__, "error in loading isolated grammar with path %s",
           isolated_path.c_str());
  }
  return 0;
}

// Hands the custom grammars already compiled in their slots to the recognizer again, without
// compiling them anew. The recognizer must exist by then.
void KwsImpl::LoadCustomGrammar() {
  std::lock_guard<std::mutex> lock(rec_mutex_);
  for (int type : {static_cast<int>(kKwsGrammarCustomAction),
                   static_cast<int>(kKwsGrammarCustomMain)}) {
    auto& slot = grammars_[type];
    if (slot.first != nullptr) {
      (void)recognizer_->LoadGrammar(slot.first, KwsGrammarTable[type].name, nullptr, nullptr);
    } else {
      Log::i(kTag, __LINE__, type == kKwsGrammarCustomAction
                                 ? "%s no action custom grammar in use"
                                 : "%s no main custom grammar in use",
             name_.c_str());
    }
  }
}

// Copies the four flags from cfg_ into the slots and sends them to the recognizer by grammar name.
// A later change in cfg_ does not alter the slot copies until this runs again.
void KwsImpl::SetGrammarActivation() {
  grammars_[kKwsGrammarMain].second = cfg_.use_main_grammar;
  grammars_[kKwsGrammarIsolated].second = cfg_.use_isolated_grammar;
  grammars_[kKwsGrammarCustomMain].second = cfg_.use_custom_main_grammar;
  grammars_[kKwsGrammarCustomAction].second = cfg_.use_custom_action_grammar;
  std::lock_guard<std::mutex> lock(rec_mutex_);
  for (const auto& slot : grammars_) {
    (void)recognizer_->SetGrammarActivation(KwsGrammarTable[slot.first].name, slot.second.second);
  }
}

}  // namespace vkssdk
