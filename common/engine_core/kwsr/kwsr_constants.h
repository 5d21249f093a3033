#ifndef COMMON_ENGINE_CORE_KWSR_KWSR_CONSTANTS_H_
#define COMMON_ENGINE_CORE_KWSR_KWSR_CONSTANTS_H_

#include <cstdint>

namespace quor {

// Texts shared by the keyword graphs, their images, the decoders and the recognizer.
constexpr char kWfstEpsilonString[] = "<eps>";
// Separates the sub-segments of a keyword in the graph's output labels.
constexpr char kWfstSegmentBoundaryString[] = "<SB>";
constexpr char kWfstBinaryMarker[] = "wfst_bin_v001";
constexpr char kWfstSymTableBinaryMarker[] = "wfst_sym_tab_v000";
constexpr char kKwsGraphBinaryMarker[] = "kwsgraph_bin_v001";
// Confidence-classifier kinds: word-dependent and word-independent.
constexpr char kWordDepCCTypeString[] = "WD-CC";
constexpr char kWordInDepCCTypeString[] = "WI-CC";
// Prefix of an option that names a list file of classifier models.
constexpr char kCCScpPrefix[] = "scp:";

// Grammar type names.
constexpr char kInvalidGrammarType[] = "invalidlm";
constexpr char kFsgGrammarType[] = "fsglm";
constexpr char kFsg2GrammarType[] = "fsglm2";
constexpr char kFsg3GrammarType[] = "fsglm3";
constexpr char kNgramGrammarType[] = "ngramlm";
constexpr char kCNgramGrammarType[] = "cngramlm";
constexpr char kDynamiclmGrammarType[] = "dynamiclm";
constexpr char kBiaslmGrammarType[] = "Wfsabiaslm";

typedef int32_t WfstNodeId;
constexpr int32_t kWfstInvalidLabel = -1;

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_KWSR_CONSTANTS_H_
