// Upstream Opus encoding cost: the Ogg writer next to an in-process writer made of bare
// libopus and libogg calls at the same settings (100 ms packets, 27.8 kbit/s VBR,
// complexity 8, one page per packet), on the same 60 s of 16 kHz speech-like audio; the
// writer next to opusenc (a whole process, kept for reference); and raw Opus through
// AudioEncoder next to bare opus_encode (wrapper overhead).
#include <benchmark/benchmark.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "convsdk/utils/audio_encoder.h"
#include "convsdk/utils/log.h"
#include "convsdk/utils/oggopus_encoder.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 60;
// Both chunk sizes are in bytes of 16-bit mono: 3200 bytes are 1600 samples, or 100 ms at 16 kHz,
// and 640 bytes are 320 samples, or 20 ms.
constexpr int kOggChunk = 3200;
constexpr int kRawChunk = 640;

// A voiced, gliding harmonic signal with syllable envelope and a little noise.
const std::string& SpeechLike() {
  // Built once, on the first call, from a fixed seed, so every benchmark in a run encodes
  // identical audio: 960000 samples, 1920000 bytes. Benchmarks call this before their timed loop
  // to keep the synthesis out of the measurement.
  static const std::string pcm = [] {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::string out;
    double phase = 0.0;
    for (int i = 0; i < kRate * kSeconds; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // Adds up the phase step by step because the pitch glides between 100 and 180 Hz; computing
      // it as frequency times t would distort the glide.
      phase += 2.0 * M_PI * (140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t)) / kRate;
      // The 2 Hz sine is cut at zero, so each half second has a 250 ms swell up to 0.95 followed
      // by 250 ms at the 0.05 floor.
      const double env = std::max(0.0, std::sin(2.0 * M_PI * 2.0 * t)) * 0.9 + 0.05;
      double v = 0.0;
      for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
      // Clamped before the cast to int16_t, since a peak beyond the 16-bit range would otherwise
      // wrap to the opposite sign.
      const double s = std::max(-32768.0, std::min(32767.0, 6000.0 * env * v + noise(rng)));
      const auto x = static_cast<uint16_t>(static_cast<int16_t>(std::lround(s)));
      out.push_back(static_cast<char>(x & 0xFF));
      out.push_back(static_cast<char>(x >> 8));
    }
    return out;
  }();
  return pcm;
}

// CPU time of all threads of this process, so work the writer might do on another thread would
// count too; child processes are not included.
double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Covers only children that have ended and been waited for. std::system waits, so the difference
// of two readings around it holds the whole command, its shell included.
double ChildrenCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Output sink for the writer: user points to the caller's size_t total, and the full length is
// reported back as taken, so no disk cost enters the timing.
unsigned long CountBytes(const unsigned char*, int length, void* user) {
  *static_cast<size_t*>(user) += static_cast<size_t>(length);
  return static_cast<unsigned long>(length);
}

// One 60 s stream through the writer; returns the bytes written.
size_t EncodeWithWriter() {
  size_t bytes = 0;
  convsdk::OggOpusDataEncoder writer;
  writer.SetBitrate(27800);
  writer.SetComplexity(8);
  writer.SetEnableVbr(true);
  if (writer.OggopusEncoderCreate(CountBytes, &bytes, kRate, 1) != 0) return 0;
  const std::string& pcm = SpeechLike();
  // 1920000 bytes in steps of 3200 make 600 calls, one per 100 ms packet. Any failing call turns
  // the result into 0, which the benchmarks report as an error.
  for (size_t at = 0; at + kOggChunk <= pcm.size(); at += kOggChunk) {
    if (writer.OggopusEncode(pcm.data() + at, kOggChunk, false) != 0) return 0;
  }
  if (writer.OggopusEncode(nullptr, 0, false) != 0) return 0;
  return bytes;
}

std::string WriteWav() {
  const std::string& pcm = SpeechLike();
  std::string path = "/tmp/veritalk_opus_bench_XXXXXX";
  // mkstemp replaces the X characters in place, so path holds the real file name afterwards. The
  // descriptor is closed because the stream below reopens the file by name.
  const int fd = mkstemp(&path[0]);
  if (fd < 0) return "";
  close(fd);
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  // The RIFF size counts everything after its own field: 4 bytes for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk header make 36, plus the samples. The fmt fields are PCM, mono, 16000
  // Hz, 32000 bytes per second, 2 bytes per sample and 16 bits.
  std::string wav = "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + le32(16) +
                    le16(1) + le16(1) + le32(kRate) + le32(kRate * 2) + le16(2) + le16(16) +
                    "data" + le32(static_cast<uint32_t>(pcm.size())) + pcm;
  std::ofstream(path, std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));
  return path;
}

void BM_OggWriter60s(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  SpeechLike();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = EncodeWithWriter();
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("writer failed");
  state.counters["stream_bytes"] = static_cast<double>(bytes);
  // Seconds of audio encoded per second of CPU time: at 100 ms per iteration this shows 600.
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_OggWriter60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// CPU time of opusenc (a child process; 60 ms frames, its longest) on the same audio, next
// to the writer's own CPU time in the same iteration; "cpu_ratio" = writer / opusenc.
void BM_OggWriterVsOpusenc60s(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  if (access("/usr/bin/opusenc", X_OK) != 0) {
    state.SkipWithError("opusenc not installed");
    for (auto _ : state) {
    }
    return;
  }
  // Also builds the shared audio, so the first iteration's writer time below does not include the
  // synthesis.
  const std::string wav = WriteWav();
  const std::string out = wav + ".opus";
  const std::string cmd =
      "/usr/bin/opusenc --quiet --bitrate 27.8 --vbr --comp 8 --framesize 60 "
      "--speech '" +
      wav + "' '" + out + "'";
  double ours = 0.0;
  double theirs = 0.0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    benchmark::DoNotOptimize(EncodeWithWriter());
    const double c1 = ProcessCpuSeconds();
    const double k0 = ChildrenCpuSeconds();
    const int status = std::system(cmd.c_str());
    const double k1 = ChildrenCpuSeconds();
    // Leaves the loop rather than returning, so the temporary files are still removed below.
    if (status != 0) {
      state.SkipWithError("opusenc failed");
      break;
    }
    ours += c1 - c0;
    theirs += k1 - k0;
  }
  std::remove(wav.c_str());
  std::remove(out.c_str());
  const double n = static_cast<double>(state.iterations());
  // A failure in the first iteration leaves theirs at 0; the guard then drops the counters instead
  // of dividing by zero.
  if (n > 0 && theirs > 0) {
    state.counters["writer_cpu_ms"] = ours / n * 1e3;
    state.counters["opusenc_cpu_ms"] = theirs / n * 1e3;
    state.counters["cpu_ratio"] = ours / theirs;
  }
}
BENCHMARK(BM_OggWriterVsOpusenc60s)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same stream by hand: OpusHead and OpusTags pages, then one 100 ms packet per page.
size_t EncodeWithBareOpusOgg() {
  const std::string& pcm = SpeechLike();
  constexpr int kFrameSamples = kRate / 10;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK) return 0;
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(0));
  opus_encoder_ctl(enc, OPUS_SET_LSB_DEPTH(16));
  opus_int32 lookahead = 0;
  opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead));
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  size_t bytes = 0;
  ogg_page og;
  // Flushing after each packet forces a page out even when it is far from full, which gives one
  // page per packet. Only the sizes are added up; the pages go nowhere.
  auto flush = [&] {
    while (ogg_stream_flush(&os, &og) != 0) bytes += static_cast<size_t>(og.header_len + og.body_len);
  };
  unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  // Ogg Opus counts pre-skip at 48 kHz, while the encoder reports its lookahead at the 16 kHz
  // input rate: 104 samples would become 312.
  const int preskip = 3 * lookahead;
  head[10] = static_cast<unsigned char>(preskip);
  head[11] = static_cast<unsigned char>(preskip >> 8);
  // Little-endian input rate: 16000 is 0x3E80, so the bytes are 0x80 and 0x3E. The two upper
  // bytes, the gain and the mapping family stay zero.
  head[12] = static_cast<unsigned char>(kRate);
  head[13] = static_cast<unsigned char>(kRate >> 8);
  ogg_packet op{};
  op.packet = head;
  op.bytes = sizeof(head);
  op.b_o_s = 1;
  ogg_stream_packetin(&os, &op);
  flush();
  // The smallest valid tags packet: the 8-byte magic, a zero vendor length and a zero comment
  // count.
  unsigned char tags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  op = ogg_packet{};
  op.packet = tags;
  op.bytes = sizeof(tags);
  op.packetno = 1;
  ogg_stream_packetin(&os, &op);
  flush();
  std::vector<unsigned char> packet(4000);
  int64_t granule = 0;
  int64_t packetno = 2;
  const auto* samples = reinterpret_cast<const opus_int16*>(pcm.data());
  const size_t total = pcm.size() / 2;
  for (size_t at = 0; at + kFrameSamples <= total; at += kFrameSamples) {
    const int n = opus_encode(enc, samples + at, kFrameSamples, packet.data(),
                              static_cast<opus_int32>(packet.size()));
    if (n < 0) break;
    // Granule positions also run at 48 kHz, so each 1600-sample packet advances them by 4800.
    granule += kFrameSamples * 3;
    op = ogg_packet{};
    op.packet = packet.data();
    op.bytes = n;
    op.granulepos = granule;
    op.packetno = packetno++;
    // Marks the last full frame: with 960000 samples, at = 958400 gives 961600 and sets the flag,
    // while at = 956800 gives exactly 960000 and does not.
    op.e_o_s = at + 2 * kFrameSamples > total ? 1 : 0;
    // libogg copies the packet body here, so the packet buffer can be reused for the next frame.
    ogg_stream_packetin(&os, &op);
    flush();
  }
  ogg_stream_clear(&os);
  opus_encoder_destroy(enc);
  return bytes;
}

// The writer against the bare libopus + libogg writer; interleave repetitions of the two.
void BM_OggWriterInProcess60s(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  SpeechLike();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = EncodeWithWriter();
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("writer failed");
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}
// The fixed iteration count matches the bare writer's below, so repetitions of the two do equal
// work.
BENCHMARK(BM_OggWriterInProcess60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

void BM_BareOpusOgg60s(benchmark::State& state) {
  SpeechLike();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = EncodeWithBareOpusOgg();
    benchmark::DoNotOptimize(bytes);
  }
  if (bytes == 0) state.SkipWithError("bare writer failed");
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BareOpusOgg60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

void ConfigureBare(OpusEncoder* enc) {
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(27800));
  opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(8));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
}

// 60 s in 20 ms frames with bare opus_encode (the caller's samples already aligned).
void BM_RawOpusBare60s(benchmark::State& state) {
  const std::string& pcm = SpeechLike();
  std::vector<opus_int16> samples(pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned char casts stop sign extension from spoiling the high byte: bytes 0x80 and 0xFF
    // give 0xFF80, which is -128.
    samples[i] = static_cast<opus_int16>(
        static_cast<uint16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                              (static_cast<unsigned char>(pcm[2 * i + 1]) << 8)));
  }
  int err = 0;
  // Created once outside the timed loop, so only encoding is measured; its state carries over from
  // one iteration to the next.
  OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  ConfigureBare(enc);
  unsigned char out[kRawChunk];
  for (auto _ : state) {
    for (size_t at = 0; at + 320 <= samples.size(); at += 320) {
      benchmark::DoNotOptimize(opus_encode(enc, samples.data() + at, 320, out, sizeof(out)));
    }
  }
  opus_encoder_destroy(enc);
}
BENCHMARK(BM_RawOpusBare60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The same frames through AudioEncoder ("raw-opus"): lock, checks, byte-to-sample copy.
void BM_RawOpusAudioEncoder60s(benchmark::State& state) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelNone);
  const std::string& pcm = SpeechLike();
  convsdk::AudioEncoder enc;
  if (enc.TryCreateAudioEncoder("raw-opus", 1, kRate, nullptr) != 0) {
    state.SkipWithError("encoder not made");
    for (auto _ : state) {
    }
    return;
  }
  unsigned char out[kRawChunk];
  const auto* in = reinterpret_cast<const unsigned char*>(pcm.data());
  for (auto _ : state) {
    // Yields the same 3000 frames per iteration as the bare loop, so the time difference divided
    // by 3000 is the wrapper's cost per frame: 3 ms more would mean 1 microsecond each.
    for (size_t at = 0; at + kRawChunk <= pcm.size(); at += kRawChunk) {
      benchmark::DoNotOptimize(enc.AudioEncoding(in + at, kRawChunk, out, kRawChunk));
    }
  }
}
BENCHMARK(BM_RawOpusAudioEncoder60s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
