/*
 * Helpers that load recorded audio and reference values, build a pipeline from option lines and
 * drive it through an utterance. RunUtterance is the main path: it begins the utterance, pushes
 * the samples in pieces, drains the frames after each push through PopAll, then ends the utterance
 * and drains once more. Frames come back as one flat list of floats, so a caller divides by the
 * feature dimension to count them.
 */
#include "fe_test_util.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fe_testing {

std::string AudioPath(const std::string& name) { return std::string(FE_AUDIO_DIR) + "/" + name; }
std::string RefPath(const std::string& name) { return std::string(FE_REF_DIR) + "/" + name; }

std::vector<int16_t> ReadAudio(const std::string& name) {
  std::ifstream is(AudioPath(name), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // Two bytes make one sample, and an odd last byte is dropped.
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // Samples are put together low byte first, whatever the host's byte order. Going through
    // unsigned char stops sign extension from spoiling the high byte: bytes FE FF give 0xFFFE,
    // which is -2.
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i])) |
                                  (static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8));
  }
  return out;
}

std::vector<double> ReadDoubles(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  std::vector<double> out(bytes.size() / sizeof(double));
  // The bytes are copied in the host's own order, and bytes after the last whole double are
  // ignored.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

std::unique_ptr<quor::FrontendPipeline> MakePipeline(const std::vector<std::string>& lines,
                                                     int* code) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  auto fe = std::make_unique<quor::FrontendPipeline>("");
  // The pipeline is returned even when Init fails, so tests can inspect a refused one; the code is
  // the only sign of failure.
  const int r = fe->Init(text, "", false);
  if (code) *code = r;
  return fe;
}

std::vector<float> PopAll(quor::FrontendPipeline& fe) {
  quor::ynnFloatRuntimeMatrix m;
  const int n = fe.PopNFrames(fe.NumFrames(), m);
  std::vector<float> out;
  // Each column of the matrix is one frame, so appending column by column keeps a frame's values
  // together.
  for (int c = 0; c < n; ++c) {
    const float* col = m.Col(static_cast<unsigned long>(c));
    out.insert(out.end(), col, col + m.NumRows());
  }
  return out;
}

// chunk must be above 0, because the loop advances by it. The last push is shorter when the length
// is not a multiple of chunk.
std::vector<float> RunUtterance(quor::FrontendPipeline& fe, const std::vector<int16_t>& audio,
                                size_t chunk) {
  fe.BeginUtterance();
  const quor::QUOR_FE_AUDIOFORMAT format =
      fe.SampleRate() == 8000 ? quor::QUOR_FE_PCM_8K_16BIT : quor::QUOR_FE_PCM_16K_16BIT;
  std::vector<float> out;
  for (size_t at = 0; at < audio.size(); at += chunk) {
    const size_t n = std::min(chunk, audio.size() - at);
    // The length is given in bytes, two for each sample.
    fe.PushAudio(audio.data() + at, static_cast<int>(2 * n), format);
    const auto part = PopAll(fe);
    out.insert(out.end(), part.begin(), part.end());
  }
  // Stages that look ahead, such as deltas, release their last frames only at the end, so the
  // second drain is needed to get them.
  fe.EndUtterance();
  const auto rest = PopAll(fe);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<std::string> StageNames(const quor::FrontendPipeline& fe) {
  std::vector<std::string> names;
  for (const auto& s : fe.Stages()) names.push_back(s->Name());
  return names;
}

}  // namespace fe_testing
