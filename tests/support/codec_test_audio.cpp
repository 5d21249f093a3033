/*
 * Makes test signals, measures signals against each other, and reads and writes the WAV and Ogg
 * bytes around them. Samples travel as int16_t vectors, and their bytes are put together and taken
 * apart with shifts, so the byte order does not depend on the host. Both generators round through
 * Clip, the WAV functions go through SamplesToBytes and BytesToSamples, and OpusPreskip works on
 * the pages ParseOggPages returns. Nothing is kept between calls. RunCommand and ToolPresent deal
 * with external programs.
 */
#include "support/codec_test_audio.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace testing_support {

namespace {

void PutLe16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Saturates before converting, so an overshoot flattens at the rail instead of wrapping: 40000
// becomes 32767, not -25536. Values in range round to nearest rather than toward zero.
int16_t Clip(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return static_cast<int16_t>(std::lround(v));
}

}  // namespace

std::vector<int16_t> MakeSine(double freq_hz, int sample_rate, int samples, double amplitude,
                              double phase) {
  std::vector<int16_t> out(static_cast<size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[static_cast<size_t>(i)] =
        Clip(amplitude * std::sin(2.0 * M_PI * freq_hz * i / sample_rate + phase));
  }
  return out;
}

std::vector<int16_t> MakeSpeechLike(int sample_rate, int samples, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  std::vector<int16_t> out(static_cast<size_t>(samples));
  double phase = 0.0;
  for (int i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / sample_rate;
    const double f0 = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t);  // gliding pitch
    // The phase is accumulated step by step because the pitch changes with time; computing it as
    // f0 * t would bend the tone away from the intended 100 to 180 Hz glide.
    phase += 2.0 * M_PI * f0 / sample_rate;
    // Syllables about 4 per second, with pauses between them.
    const double env = std::max(0.0, std::sin(2.0 * M_PI * 2.0 * t)) * 0.9 + 0.05;
    double v = 0.0;
    // Twelve harmonics falling off as 1/h give the buzzy spectrum of a voice; the highest reaches
    // 12 * 180 = 2160 Hz.
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    out[static_cast<size_t>(i)] = Clip(6000.0 * env * v + noise(rng));
  }
  return out;
}

std::string SamplesToBytes(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) PutLe16(&out, static_cast<uint16_t>(s));
  return out;
}

// An odd trailing byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> BytesToSamples(const uint8_t* data, size_t size) {
  std::vector<int16_t> out(size / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8)));
  }
  return out;
}

std::vector<int16_t> BytesToSamples(const std::string& bytes) {
  return BytesToSamples(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

uint16_t LittleEndian16(const std::string& bytes, size_t at) {
  // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
  // extend its sign into the upper bits and spoil the OR.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t LittleEndian32(const std::string& bytes, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

unsigned long AppendToString(const unsigned char* data, int length, void* user) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(data),
                                          static_cast<size_t>(length));
  return static_cast<unsigned long>(length);
}

double EstimateFrequency(const int16_t* samples, size_t count, int sample_rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (size_t i = 1; i < count; ++i) {
    const double a = samples[i - 1];
    const double b = samples[i];
    if ((a < 0.0 && b >= 0.0) || (a >= 0.0 && b < 0.0)) {
      if (a == b) continue;
      // Places the crossing on the straight line between the two samples: a = -100 and b = 300
      // give -100 / -400 = 0.25, a quarter of a sample after i - 1.
      const double at = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0.0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 3 || last <= first) return 0.0;
  // Crossings come twice per cycle, so n of them span (n - 1) / 2 cycles. At 16000 Hz, 201
  // crossings spread over 1600 samples are 100 cycles in 0.1 s, or 1000 Hz. Measuring from first
  // to last crossing keeps the partial cycles at both ends out of the result.
  return (crossings - 1) / 2.0 / ((last - first) / sample_rate);
}

double Rms(const int16_t* samples, size_t count) {
  if (count == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(count));
}

namespace {

// Pairs a[i] with b[i + lag] and skips pairs that fall outside b. The sum is not normalised by the
// overlap, so larger shifts add up fewer products.
double Correlation(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int lag) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int64_t j = static_cast<int64_t>(i) + lag;
    if (j < 0 || j >= static_cast<int64_t>(b.size())) continue;
    sum += static_cast<double>(a[i]) * b[static_cast<size_t>(j)];
  }
  return sum;
}

}  // namespace

double AlignmentOffset(const std::vector<int16_t>& test, const std::vector<int16_t>& reference,
                       int max_lag) {
  int best_lag = 0;
  double best = -1e300;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    const double c = Correlation(test, reference, lag);
    // The strict comparison keeps the lowest lag when several tie.
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  const double before = Correlation(test, reference, best_lag - 1);
  const double after = Correlation(test, reference, best_lag + 1);
  const double curvature = before - 2.0 * best + after;
  // The vertex of the parabola through the three points. With before 80, best 100 and after 90,
  // the curvature is -30 and the shift 0.5 * -10 / -30, about 0.17 toward the larger neighbour.
  // Without a downward curve there is no peak to refine, and the whole lag is returned.
  return best_lag + (curvature < 0.0 ? 0.5 * (before - after) / curvature : 0.0);
}

double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test) {
  double signal = 0.0;
  double noise = 0.0;
  for (size_t i = 0; i < std::min(reference.size(), test.size()); ++i) {
    signal += static_cast<double>(reference[i]) * reference[i];
    const double d = static_cast<double>(test[i]) - reference[i];
    noise += d * d;
  }
  // Both energies are floored at 1, which keeps the logarithm and the division finite. Identical
  // signals with energy 1000000 therefore give 60 dB, and two empty ones give 0 dB.
  return 10.0 * std::log10(std::max(signal, 1.0) / std::max(noise, 1.0));
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int sample_rate,
              int channels) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of the format chunk and
  // 8 of the data chunk header make 36. For 100 samples the field holds 236 and the file is 244
  // bytes long.
  PutLe32(&out, 36 + data_bytes);
  out += "WAVEfmt ";
  PutLe32(&out, 16);
  PutLe16(&out, 1);
  PutLe16(&out, static_cast<unsigned>(channels));
  PutLe32(&out, static_cast<uint32_t>(sample_rate));
  PutLe32(&out, static_cast<uint32_t>(sample_rate * channels * 2));
  PutLe16(&out, static_cast<unsigned>(channels * 2));
  PutLe16(&out, 16);
  out += "data";
  PutLe32(&out, data_bytes);
  out += SamplesToBytes(samples);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(f);
}

bool ReadWav(const std::string& path, std::vector<int16_t>* samples, int* sample_rate,
             int* channels) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* p = reinterpret_cast<const unsigned char*>(all.data());
  if (all.size() < 12 || all.compare(0, 4, "RIFF") != 0 || all.compare(8, 4, "WAVE") != 0) {
    return false;
  }
  size_t pos = 12;
  bool have_fmt = false;
  while (pos + 8 <= all.size()) {
    const std::string id = all.substr(pos, 4);
    uint32_t size = Le32(p + pos + 4);
    const size_t body = pos + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= all.size()) {
      if ((p[body] | (p[body + 1] << 8)) != 1 || (p[body + 14] | (p[body + 15] << 8)) != 16) {
        return false;
      }
      *channels = p[body + 2] | (p[body + 3] << 8);
      *sample_rate = static_cast<int>(Le32(p + body + 4));
      // A data chunk counts only after a format chunk has been accepted; one that comes earlier is
      // stepped over like an unknown chunk.
      have_fmt = true;
    } else if (id == "data" && have_fmt) {
      // Tools that stream to a pipe leave the size unknown (all ones): take the rest.
      if (size == 0xFFFFFFFFu || body + size > all.size())
        size = static_cast<uint32_t>(all.size() - body);
      *samples = BytesToSamples(p + body, size);
      return true;
    }
    // Chunks are padded to an even length and the pad byte is not part of the size, so a 5-byte
    // chunk moves the position on by 6.
    pos = body + size + (size & 1);
  }
  return false;
}

int OpusPreskip(const std::string& bytes) {
  std::vector<OggPage> pages;
  ParseOggPages(bytes, &pages);  // the pages before a malformed one still count
  for (const OggPage& page : pages) {
    for (const std::string& packet : page.packets) {
      // The length check comes first, so the pre-skip bytes at 10 and 11 exist when they are read.
      if (packet.size() >= 19 && packet.compare(0, 8, "OpusHead") == 0) {
        return LittleEndian16(packet, 10);
      }
    }
  }
  return -1;
}

bool ParseOggPages(const std::string& bytes, std::vector<OggPage>* pages) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t pos = 0;
  // Lives outside the page loop so that a packet begun on one page can be finished on a later one;
  // it is then listed under the page where it ends.
  std::string partial;
  while (pos < bytes.size()) {
    if (pos + 27 > bytes.size() || bytes.compare(pos, 4, "OggS") != 0) return false;
    OggPage page;
    page.header_type = p[pos + 5];
    uint64_t g = 0;
    for (int i = 7; i >= 0; --i) g = (g << 8) | p[pos + 6 + i];
    page.granule = static_cast<int64_t>(g);
    page.serial = Le32(p + pos + 14);
    page.sequence = Le32(p + pos + 18);
    const int nseg = p[pos + 26];
    // The segment table must fit before it is read, and the body it adds up to must fit before it
    // is cut out. Pages pushed earlier stay in the output when either check fails.
    if (pos + 27 + nseg > bytes.size()) return false;
    size_t body_len = 0;
    for (int i = 0; i < nseg; ++i) {
      page.lacing.push_back(p[pos + 27 + i]);
      body_len += p[pos + 27 + i];
    }
    const size_t body = pos + 27 + nseg;
    if (body + body_len > bytes.size()) return false;
    page.body = bytes.substr(body, body_len);
    size_t off = 0;
    for (int lace : page.lacing) {
      partial.append(page.body, off, static_cast<size_t>(lace));
      off += static_cast<size_t>(lace);
      // A lace of 255 means the packet goes on, and a smaller one ends it. A 600-byte packet is
      // laced 255, 255, 90; one of 510 bytes needs 255, 255, 0, where the zero adds no data but
      // closes the packet.
      if (lace < 255) {
        page.packets.push_back(partial);
        partial.clear();
      }
    }
    pages->push_back(page);
    pos = body + body_len;
  }
  return true;
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buf[4096];
  size_t n;
  // Reads to the end even when the caller wants no output, so the command cannot stall on a full
  // pipe while pclose waits for it.
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
    if (output != nullptr) output->append(buf, n);
  }
  const int status = pclose(pipe);
  // An end by signal has no exit status and is reported as -1 too.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool ToolPresent(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

}  // namespace testing_support
