#ifndef CONVSDK_UTILS_OGGOPUS_PCM_READER_H_
#define CONVSDK_UTILS_OGGOPUS_PCM_READER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace convsdk {

// A source of interleaved float samples for an Opus encoder. Single-threaded.
class PcmSampleSource {
 public:
  virtual ~PcmSampleSource() = default;
  // Writes at most `samples` samples per channel, interleaved, to `buffer` (room for
  // samples x channels floats) and returns how many per channel it wrote (0..samples).
  virtual int ReadSamples(float* buffer, int samples) = 0;
};

// Reads signed 16-bit little-endian PCM from memory the caller lends, front first,
// scaling each sample by 1/32768, in the order of its channel map.
class RawPcmReader final : public PcmSampleSource {
 public:
  // `channel_map` entry i names the input channel of output channel i (0..channels-1).
  RawPcmReader(int channels, std::vector<int> channel_map);
  // Lends `size` bytes at `data` (borrowed until the next SetInput or the reader's end);
  // what the previous input still held is forgotten. A trailing odd byte or partial
  // sample frame is never read.
  void SetInput(const unsigned char* data, size_t size);
  // Bytes of the current input not read yet.
  size_t remaining() const { return size_ - offset_; }
  int ReadSamples(float* buffer, int samples) override;

 private:
  int channels_;
  std::vector<int> channel_map_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t offset_ = 0;
};

// The end-of-stream padder: passes reads through to an inner source, counts the real
// samples, and extends the first short read (and later ones, while padding lasts) with a
// linear-prediction continuation of the signal (order 32, fitted per channel when that
// read delivered more than 64 samples; silence otherwise).
class LpcPadder final : public PcmSampleSource {
 public:
  // `padding_samples`: samples per channel the padder may append in all; read at the first
  // short read and lowered as they are used. `input_samples`: real samples per channel are
  // added to it. Both must outlive the padder; either may be null.
  LpcPadder(std::unique_ptr<PcmSampleSource> inner, int channels, int* padding_samples,
            int64_t* input_samples);
  int ReadSamples(float* buffer, int samples) override;
  // Hands the inner source back; the padder reads nothing afterwards.
  std::unique_ptr<PcmSampleSource> ReleaseInner() { return std::move(inner_); }

 private:
  std::unique_ptr<PcmSampleSource> inner_;
  int channels_;
  int* padding_samples_;
  int64_t* input_samples_;
  std::vector<float> continuation_;  // interleaved; made at the first short read
  int continuation_used_ = -1;       // samples per channel handed out; -1 before it exists
};

// What an Ogg Opus encoder reads its samples through. Not copyable or movable: the padder
// keeps pointers into it.
struct OggOpusReaderState {
  OggOpusReaderState() = default;
  OggOpusReaderState(const OggOpusReaderState&) = delete;
  OggOpusReaderState& operator=(const OggOpusReaderState&) = delete;

  int channels = 1;                         // 1..255; set before RawOpen
  int padding_samples = 0;                  // end padding still available, samples per channel
  std::vector<int> channel_map;             // identity, set by RawOpen
  RawPcmReader* raw = nullptr;              // the raw reader inside `source`; owned by it
  std::unique_ptr<PcmSampleSource> source;  // the raw reader, or the padder around it

  // Lends the next input bytes to the raw reader (see RawPcmReader::SetInput); nothing
  // happens before RawOpen.
  void SetInput(const unsigned char* data, size_t size);
  // Reads through `source`; 0 when there is none.
  int ReadSamples(float* buffer, int samples);
};

// Prepares the raw 16-bit reader for `state->channels` channels with the identity channel
// map, replacing any earlier source. Returns 0, or -1 for a null state or channels outside
// 1..255.
int RawOpen(OggOpusReaderState* state);
// Releases the raw reader (after ClearPadder when a padder is installed). Returns 0, -1
// for a null state.
int WavClose(OggOpusReaderState* state);
// Installs the padder in front of the current source, counting real samples into
// `input_samples` (may be null; must outlive the padder) and padding with up to
// `state->padding_samples`. Returns 0; -1 for a null state, no source or a padder already
// in place.
int SetupPadder(OggOpusReaderState* state, int64_t* input_samples);
// Removes the padder and frees its buffers, keeping the raw reader. Returns 0; -1 for a
// null state or no padder.
int ClearPadder(OggOpusReaderState* state);

}  // namespace convsdk

#endif  // CONVSDK_UTILS_OGGOPUS_PCM_READER_H_
