#ifndef COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_MULTI_RECOGNIZER_IMPL2_H_
#define COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_MULTI_RECOGNIZER_IMPL2_H_

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/kwsr_graph.h"
#include "common/engine_core/kwsr/kwsr_recognizer.h"
#include "common/engine_core/libvkkws/stage_two_frames.h"
#include "common/engine_core/libvkkws/vks_kws_recognizer.h"

namespace VekSpeech {

class VksKwsMultiRecognizerImpl2;

// A grammar: one graph per recognizer of its creator, in recognizer order.
class VksKwsMultiGrammarImpl : public VksKwsGrammar {
 public:
  explicit VksKwsMultiGrammarImpl(VksKwsMultiRecognizerImpl2* recognizer);
  ~VksKwsMultiGrammarImpl() override;

  // Builds one graph per recognizer: from each recognizer's default keyword list when
  // `from_file` (a readable file `text` names takes its place for a one-stage recognizer made
  // from a directory), else from the keyword-list JSON `text`. 0, or 208 when a graph cannot
  // be built (the graphs built so far stay).
  int Compile(const char* text, bool from_file) override;
  int CompileAlign(const char* text) override;
  // Binary graph image of the first graph: 0 or -1 (no graph: -1).
  int Load(const char* path) override;
  int Save(const char* path) override;

  VksKwsMultiRecognizerImpl2* GetRecognizer() const { return recognizer_; }
  // The graph of recognizer `index`, or null.
  quor::KwsrGraph* GetGraph(int index) const;
  int NumGraphs() const { return static_cast<int>(graphs_.size()); }
  // Called by a recognizer destroyed before its grammars: they no longer reach it.
  void Detach() { recognizer_ = nullptr; }

 private:
  VksKwsMultiRecognizerImpl2* recognizer_;
  std::vector<std::unique_ptr<quor::KwsrGraph>> graphs_;
};

// The engine's recognizer: one keyword recognizer whose calls are forwarded and whose
// detections are reported, or two in sequence. With two, the first ("stage one") listens to
// all audio; when it spots a keyword, the features it buffered from a little before the
// keyword on are replayed into the second ("stage two", which takes features), which then
// keeps receiving stage one's features until it confirms a keyword or a timeout returns to
// stage one. Only stage two's detections are reported, with times counted from the start of
// the utterance.
class VksKwsMultiRecognizerImpl2 : public VksKwsFeatDumper {
 public:
  VksKwsMultiRecognizerImpl2();
  ~VksKwsMultiRecognizerImpl2() override;
  VksKwsMultiRecognizerImpl2(const VksKwsMultiRecognizerImpl2&) = delete;
  VksKwsMultiRecognizerImpl2& operator=(const VksKwsMultiRecognizerImpl2&) = delete;

  int Init(const char* cfg_path, const char* res_dir, bool pass_by) override;
  int Init(const char* pack_path, bool pass_by) override;
  int Init(const char** cfg_paths, const char** res_dirs, int count) override;
  int StartUtterance() override;
  int LoadGrammar(VksKwsGrammar* grammar, const char* name, const char* cfg_path,
                  const char* res_dir) override;
  int UnLoadGrammar(const char* name) override;
  int SetGrammarActivation(const char* name, bool active) override;
  int PutSpeech(VksAudioSegment* segment) override;
  int Advance() override;
  int GetResult(VksKwsResult** results, int* count) override;
  int GetFeature(VksKwsFeatResult** out) override;
  int FreeFeature(VksKwsFeatResult** p) override;
  int FreeResult(VksKwsResult** results, int* count) override;
  int EndUtterance() override;
  int CurFrame() override;
  const char* GetKeywordsParams() override;
  int SetKeywordsParams(const char* json) override;
  int NumRecs() override;
  const char* GetEngineVersion() const override;
  const char* GetModelVersion() const override;
  int EnableFeatDump(bool on) override;
  int SetFeatDumpFile(const char* path) override;
  int SetUtteranceKey(const char* key) override;
  int GetAlignResult(VksKwsAlignResult** results, int* count) override;
  int FreeAlignResult(VksKwsAlignResult** results, int* count) override;

  VksKwsMultiGrammarImpl* CreateGrammar();
  // 0, or 204 when the grammar is not one of this recognizer's.
  int DestroyGrammar(VksKwsMultiGrammarImpl* grammar);
  // The graph for recognizer `index` from a default-list source (file path or pack member)
  // or from keyword-list JSON text; null on failure.
  std::unique_ptr<quor::KwsrGraph> BuildGraph(const std::string& source, bool from_file,
                                              int index);

  int NumRecognizers() const { return static_cast<int>(recognizers_.size()); }
  bool TwoStages() const { return recognizers_.size() >= 2; }
  // 0 stage one, 1 stage two.
  int Stage() const { return stage_; }
  // Stage-one frames replayed at the last change to stage two, stage one's frame at that
  // change, and the last stage-one frame pushed into stage two.
  int ReplayedFrames() const { return replayed_frames_; }
  int TransitionFrame() const { return transition_frame_; }
  int LastPushedFrame() const { return last_pushed_frame_; }
  // Seconds added to stage two's times: the time of the first replayed stage-one frame.
  static float ReplayTimeOffset(float shift_sec, int transition_frame, int replayed_frames);
  quor::KwsrRecognizer* Recognizer(int i) { return recognizers_[static_cast<size_t>(i)].get(); }
  // Empty when recognizer `i` has no default list (the array form of Init sets none).
  std::string DefaultKeywordPath(int i) const {
    return i >= 0 && i < static_cast<int>(default_keyword_paths_.size())
               ? default_keyword_paths_[static_cast<size_t>(i)]
               : std::string();
  }

 private:
  friend struct TwoStageTestAccess;
  // Appends a recognizer and runs its directory or pack Init; its code.
  int AddRecognizer(bool pass_by, const char* cfg_path, const char* res_dir,
                    const char* pack_path, bool first_stage);
  // 0 when stage one's frames can feed stage two (same frame shift, widths that convert),
  // else 104 with a Warning naming the sizes.
  int CheckStages();
  // Replays stage one's buffered features from a little before its detections into stage
  // two and switches to it; then, with `advance`, the stage-two step of Advance.
  int ChangeToStateTwo(const std::vector<quor::KwsrDetection*>& detections, bool advance);
  // The frames of a stage-one detection (start and end time over stage one's frame shift).
  void GetBeginEndFrameNum2(const quor::KwsrDetection& detection, int* begin, int* end);
  // Pushes stage one's frames first .. last into stage two (converted when the widths
  // differ); only frames the feature ring still holds are pushed.
  void PushAudioToRec1(int first, int last);
  int AdvanceStageTwo();
  // Back to stage one: its detections dropped, stage two restarted.
  void ReturnToStageOne();
  // The grammar GetKeywordsParams and SetKeywordsParams work on: the one last loaded under
  // "main", else the first created; null without grammars.
  VksKwsMultiGrammarImpl* ParamsGrammar() const;
  quor::KwsrRecognizer* Reporting();
  void CloseDumpStream();
  void DumpDetections();

  std::vector<std::unique_ptr<quor::KwsrRecognizer>> recognizers_;
  std::vector<VksKwsMultiGrammarImpl*> grammars_;  // not owned
  VksKwsMultiGrammarImpl* main_grammar_ = nullptr;
  bool dump_enabled_ = false;
  std::string dump_path_;
  std::ostream* dump_stream_ = nullptr;
  std::unique_ptr<std::ostream> dump_file_;
  std::string utterance_key_;
  std::string keyword_params_;
  std::vector<std::string> default_keyword_paths_;
  std::string model_version_;
  int num_recs_ = 0;
  // Frames of the last feature span handed out (GetFeature); -1 after StartUtterance.
  int last_span_begin_ = -1;
  int last_span_end_ = -1;
  // Two stages.
  int stage_ = 0;
  bool stage_two_result_ = false;
  int replayed_frames_ = 0;
  int transition_frame_ = 0;
  int last_pushed_frame_ = 0;
  StageTwoFrames stage_two_frames_;
  std::vector<float> replay_buf_;
  std::vector<float> converted_buf_;
};

}  // namespace VekSpeech

#endif  // COMMON_ENGINE_CORE_LIBVKKWS_VKS_KWS_MULTI_RECOGNIZER_IMPL2_H_
