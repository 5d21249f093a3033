// The CTC window decoder over arbitrary keywords, window options and posteriors. Input: window
// length byte, shift byte (both taken as given, out-of-range values included), a switch byte,
// a chunk byte (its two high bits set frame shifts before the first and the second utterance,
// which give long keywords longer windows), a keyword count byte, then per keyword a token count, its token bytes (pdf =
// byte % 7, so some name no pdf of the five) and a threshold byte; the rest are posteriors, one
// byte per (frame, pdf) as byte / 255. Every detection must name a usable keyword, with frames
// in order and a score in [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/engine_core/kwsr/ctc_win_decoder.h"
#include "convsdk/utils/log.h"
#include "posterior_table_scorer.h"

namespace {

constexpr int kPdfs = 5;

// Posteriors as byte / 255, whole frames of kPdfs bytes.
PosteriorTableScorer BytePosteriors(const uint8_t* data, size_t size) {
  std::vector<float> values(size);
  for (size_t i = 0; i < size; ++i) values[i] = data[i] / 255.0f;
  return PosteriorTableScorer(kPdfs, std::move(values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
    return true;
  }();
  (void)quiet;
  if (size < 5 || size > 8192) return 0;
  size_t at = 0;
  quor::CtcWinDecoderOptions options;
  options.ctc_frame_len = static_cast<int>(data[at++]) - 8;
  options.ctc_shift_frame = static_cast<int>(data[at++]) - 8;
  const uint8_t switches = data[at++];
  options.kws_mode = (switches & 0x01) == 0;
  options.ctc_print_score = (switches & 0x02) != 0;
  const uint8_t chunk_byte = data[at++];
  const int chunk = 1 + chunk_byte % 64;
  const uint8_t keyword_byte = data[at++];
  const int num_keywords = keyword_byte % 8;
  // Lists naming their keyword (a keyword said several ways), some naming none that exists.
  const bool owned = (keyword_byte & 0x80) != 0;
  // The bound on the interval between two tokens' peaks, now and then with its exception after
  // a clear word, and lists of one word or of two (after the first token).
  const int interval = (keyword_byte >> 3) & 0x0f;
  if (interval > 0) {
    options.ctc_max_seg_interval_frms = interval;
    options.ctc_word_alone_peak = (interval & 1) ? 0.5f : -1.0f;
  }

  std::vector<quor::Keyword> keywords;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<int32_t> owners;
  for (int k = 0; k < num_keywords && at < size; ++k) {
    const uint8_t count_byte = data[at++];
    const int count = count_byte % 6;
    owners.push_back(static_cast<int32_t>(count_byte >> 4) - 1);
    tokens.emplace_back();
    for (int i = 0; i < count && at < size; ++i) tokens.back().push_back(data[at++] % 7);
    quor::Keyword kw;
    kw.name = "K" + std::to_string(k);
    const uint8_t t = at < size ? data[at++] : 0;
    kw.threshold1 = t / 255.0f;
    kw.self_define = (t & 0x01) != 0 && (switches & 0x04) != 0;
    kw.activation = (t & 0x02) == 0 || (switches & 0x08) == 0;
    kw.min_dur = (switches & 0x10) ? 0.05f : 0.0f;
    kw.max_dur = (switches & 0x20) ? 0.2f : 10.0f;
    keywords.push_back(kw);
  }
  // Fewer token lists than keywords now and then.
  if ((switches & 0x40) && !tokens.empty()) tokens.pop_back();
  if (!owned) owners.clear();
  quor::KwsrGraph graph(nullptr, 0, 0, 1, {}, {}, keywords);
  std::vector<std::vector<int32_t>> word_ends;
  for (const std::vector<int32_t>& list : tokens) {
    const int32_t last = static_cast<int32_t>(list.size()) - 1;
    word_ends.emplace_back();
    if ((interval & 2) && last > 0) word_ends.back().push_back(0);
    if (last >= 0) word_ends.back().push_back(last);
  }
  graph.SetKeywordPdfs(tokens, owners, word_ends);
  PosteriorTableScorer scorer = BytePosteriors(data + at, size - at);

  quor::CtcWinDecoder decoder(options, &graph, nullptr, &scorer);
  std::vector<quor::KwsrDetection*> detections;
  for (int utterance = 0; utterance < 2; ++utterance) {
    if (chunk_byte & (utterance == 0 ? 0x40 : 0x80)) {
      decoder.SetFrameShiftSec(utterance == 0 ? 0.02f : 0.001f);
    }
    decoder.BeginUtterance();
    // One frame past the input now and then: a frame the scorer cannot score.
    const int total = scorer.Frames() + ((switches & 0x80) ? 1 : 0);
    for (int done = 0; done < total; done += chunk) {
      decoder.ProcessFrames(std::min(chunk, total - done), &detections);
    }
    decoder.LastProcessFrames();
    decoder.ProcessDetectionsDcdPath(&detections, true);
    decoder.EndUtterance();
  }
  for (quor::KwsrDetection* d : detections) {
    // A report names a keyword of the list that one of its non-empty lists belongs to.
    bool listed = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
      listed = listed || (graph.KeywordOfPdfList(i) == d->keyword_id && !tokens[i].empty());
    }
    const bool bad_id = d->keyword_id < 0 ||
                        static_cast<size_t>(d->keyword_id) >= keywords.size() || !listed ||
                        d->keyword != keywords[d->keyword_id].name;
    if (bad_id || d->start_time > d->spot_time || d->duration_frames < 0 ||
        !(d->pam >= 0.0f && d->pam <= 1.0f)) {
      __builtin_trap();
    }
    delete d;
  }
  return 0;
}
