// The CTC prefix keyword decoder over arbitrary posteriors, keywords and options.
// Input: byte 0 score beam (low 3 bits + 1) and path beam (next 4 bits + 1), bit 7 the class
// filter; byte 1 the class count (2 .. 9) in its low 3 bits and the frame batch (1 .. 32) in
// the rest; byte 2 the maximum token gap (0 .. 255); byte 3 the keyword count (0 .. 3), each
// keyword then a length byte (0 .. 3 tokens) and its token bytes (any class, also outside the
// model); then one byte per (frame, class): 0xff NaN, 0xfe infinity, 0xfd 1e30, 0xfc -1,
// otherwise byte / 200. The beam and every detection must stay consistent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/engine_core/kwsr/ctc_prefix_decoder.h"
#include "common/engine_core/kwsr/kwsr_graph.h"
#include "convsdk/utils/log.h"
#include "posterior_table_scorer.h"

namespace {

float Posterior(uint8_t b) {
  switch (b) {
    case 0xff: return std::numeric_limits<float>::quiet_NaN();
    case 0xfe: return std::numeric_limits<float>::infinity();
    case 0xfd: return 1e30f;
    case 0xfc: return -1.0f;
    default: return static_cast<float>(b) / 200.0f;
  }
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 4 || size > 8192) return 0;
  quor::CtcPrefixDecoderOptions options;
  options.kws_mode = true;
  options.ctc_prefix_score_beam = (data[0] & 0x07) + 1;
  options.ctc_prefix_path_beam = ((data[0] >> 3) & 0x0f) + 1;
  options.ctc_prefix_use_filter = (data[0] & 0x80) != 0;
  const int classes = (data[1] & 0x07) + 2;
  const int batch = (data[1] >> 3) + 1;
  options.ctc_max_seg_interval_frms = data[2];
  size_t at = 4;
  std::vector<quor::Keyword> keywords;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<int32_t> owners;
  for (int k = 0; k < (data[3] & 0x03) && at < size; ++k) {
    quor::Keyword kw;
    kw.name = "k" + std::to_string(k);
    kw.threshold1 = 0.1f * static_cast<float>(k);
    kw.min_dur = 0.01f * static_cast<float>(k);
    kw.self_define = (data[3] & (0x10 << k)) != 0;
    const int length = data[at] & 0x03;
    // With the flag, lists name their keyword (a keyword said several ways, or none at all).
    owners.push_back(static_cast<int32_t>((data[at++] >> 2) & 0x07) - 1);
    std::vector<int32_t> list;
    for (int i = 0; i < length && at < size; ++i) list.push_back(data[at++] % (classes + 2));
    keywords.push_back(kw);
    tokens.push_back(list);
  }
  std::vector<float> table;
  for (; at < size; ++at) table.push_back(Posterior(data[at]));
  const int frames = static_cast<int>(table.size() / static_cast<size_t>(classes)) + 2;

  if ((data[3] & 0x04) == 0) owners.clear();
  quor::KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
  graph.SetKeywordPdfs(tokens, owners);
  PosteriorTableScorer scorer(classes, std::move(table));
  quor::CtcPrefixDecoder decoder(options, &graph, nullptr, &scorer, nullptr);
  decoder.BeginUtterance();
  std::vector<quor::KwsrDetection*> out;
  for (int done = 0; done < frames; done += batch) {
    const int n = std::min(batch, frames - done);
    decoder.ProcessFrames(n, &out);
    Check(decoder.CurFrame() == done + n - 1);
    const std::vector<quor::CtcPrefix> beam = decoder.BeamSearch().GetPrefix();
    Check(!beam.empty() && beam.size() <= static_cast<size_t>(options.ctc_prefix_path_beam));
    for (size_t i = 0; i < beam.size(); ++i) {
      const quor::CtcPrefix& p = beam[i];
      Check(p.labels.size() == p.nodes.size());
      Check(p.blank_run <= quor::kCtcMaxBlankRun);
      Check(!std::isnan(p.pb) && !std::isnan(p.pnb));
      if (i > 0) Check(!(p.Score() > beam[i - 1].Score()));
      for (size_t j = 0; j < p.nodes.size(); ++j) {
        Check(p.nodes[j].token == p.labels[j] && p.nodes[j].token > 0);
        Check(p.nodes[j].frame >= 0 && p.nodes[j].frame <= decoder.CurFrame());
        Check(j == 0 || p.nodes[j].frame >= p.nodes[j - 1].frame);
      }
    }
  }
  decoder.ProcessDetectionsDcdPath(&out, true);
  decoder.EndUtterance();
  for (quor::KwsrDetection* d : out) {
    Check(d->keyword_id >= 0 && static_cast<size_t>(d->keyword_id) < keywords.size());
    Check(d->keyword == keywords[d->keyword_id].name);
    Check(d->duration_frames >= 0 && d->start_time <= d->end_time);
    delete d;
  }
  return 0;
}
