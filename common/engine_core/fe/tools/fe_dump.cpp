// fe_dump: the feature frames of a WAV file for a front-end option file.
//
//   fe_dump [--format=ark|npy|txt] [--key=KEY] [--levels=FILE] CONFIG IN.wav OUT
//
// CONFIG is a front-end option file (input-type must match the WAV's rate, 8 or 16 kHz; the
// WAV is 16-bit PCM mono). OUT receives every frame of the file as one utterance:
//   ark  one Kaldi binary archive entry "KEY \0BFM " rows cols float32... (default; KEY is
//        the WAV's file name without folder and extension), readable by a FE_RAW<dim> front end
//   npy  a numpy .npy array, float32, shape (frames, dimension)
//   txt  one frame per line, values separated by blanks
// --levels writes one line per framed window: "<frame> <level dB>".
// Exit status: 0 done, 1 usage, 2 the input or the option file was refused.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/engine_core/fe/frontend_pipeline.h"
#include "convsdk/utils/log.h"
#include "examples/host/wav_reader.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fe_dump [--format=ark|npy|txt] [--key=KEY] [--levels=FILE] CONFIG IN.wav OUT\n");
  return 1;
}

std::string Stem(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name.empty() ? "utt" : name;
}

void PutKaldiInt(std::ofstream& os, int32_t v) {
  const char size = 4;
  os.write(&size, 1);
  os.write(reinterpret_cast<const char*>(&v), 4);
}

bool WriteArk(const std::string& path, const std::string& key, const std::vector<float>& values,
              int rows, int cols) {
  std::ofstream os(path, std::ios::binary);
  os << key << ' ';
  os.write("\0B", 2);
  os << "FM ";
  PutKaldiInt(os, rows);
  PutKaldiInt(os, cols);
  os.write(reinterpret_cast<const char*>(values.data()),
           static_cast<std::streamsize>(values.size() * sizeof(float)));
  return static_cast<bool>(os);
}

bool WriteNpy(const std::string& path, const std::vector<float>& values, int rows, int cols) {
  std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                       std::to_string(rows) + ", " + std::to_string(cols) + "), }";
  // Magic (6) + version (2) + length (2) + header + newline, padded to a multiple of 64.
  const size_t total = 10 + header.size() + 1;
  header.append((64 - total % 64) % 64, ' ');
  header += '\n';
  std::ofstream os(path, std::ios::binary);
  os.write("\x93NUMPY\x01\x00", 8);
  const uint16_t len = static_cast<uint16_t>(header.size());
  const unsigned char len_bytes[2] = {static_cast<unsigned char>(len & 0xFF),
                                      static_cast<unsigned char>(len >> 8)};
  os.write(reinterpret_cast<const char*>(len_bytes), 2);
  os << header;
  os.write(reinterpret_cast<const char*>(values.data()),
           static_cast<std::streamsize>(values.size() * sizeof(float)));
  return static_cast<bool>(os);
}

bool WriteText(const std::string& path, const std::vector<float>& values, int rows, int cols) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      std::fprintf(f, c ? " %.9g" : "%.9g", static_cast<double>(values[static_cast<size_t>(r) * cols + c]));
    }
    std::fputc('\n', f);
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  convsdk::logsdk::Log::SetLogLevel(convsdk::logsdk::LogLevelWarning);
  std::string format = "ark", key, levels_path;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--format=", 0) == 0) {
      format = a.substr(9);
    } else if (a.rfind("--key=", 0) == 0) {
      key = a.substr(6);
    } else if (a.rfind("--levels=", 0) == 0) {
      levels_path = a.substr(9);
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 3 || (format != "ark" && format != "npy" && format != "txt")) return Usage();
  if (key.empty()) key = Stem(args[1]);
  if (key.find_first_of(" \t\r\n") != std::string::npos) return Usage();

  example::WavAudio wav;
  std::string error;
  if (!example::ReadWavFile(args[1], &wav, &error)) {
    std::fprintf(stderr, "fe_dump: %s: %s\n", args[1].c_str(), error.c_str());
    return 2;
  }
  if (wav.channels != 1) {
    std::fprintf(stderr, "fe_dump: %s: %d channels, expected mono\n", args[1].c_str(), wav.channels);
    return 2;
  }
  quor::FrontendPipeline fe("");
  const int code = fe.Init(args[0]);
  if (code != 0) {
    std::fprintf(stderr, "fe_dump: %s: the front end refused the options (%d)\n", args[0].c_str(), code);
    return 2;
  }
  if (fe.SampleRate() != wav.sample_rate_hz) {
    std::fprintf(stderr, "fe_dump: %s is at %d Hz, the options ask for %d Hz\n", args[1].c_str(),
                 wav.sample_rate_hz, fe.SampleRate());
    return 2;
  }
  const quor::QUOR_FE_AUDIOFORMAT audio_format =
      wav.sample_rate_hz == 8000 ? quor::QUOR_FE_PCM_8K_16BIT : quor::QUOR_FE_PCM_16K_16BIT;

  std::vector<float> values;
  std::vector<quor::FrontendPipeline::LevelEntry> levels;
  quor::ynnFloatRuntimeMatrix block;
  auto drain = [&]() {
    const int n = fe.PopNFrames(fe.NumFrames(), block);
    for (int c = 0; c < n; ++c) {
      const float* col = block.Col(static_cast<unsigned long>(c));
      values.insert(values.end(), col, col + block.NumRows());
    }
    // The front end keeps only the newest levels: take them as they come.
    levels.insert(levels.end(), fe.Levels().begin(), fe.Levels().end());
    fe.Levels().clear();
  };
  fe.BeginUtterance();
  const size_t chunk = 1600;
  for (size_t at = 0; at < wav.samples.size(); at += chunk) {
    const size_t n = std::min(chunk, wav.samples.size() - at);
    fe.PushAudio(wav.samples.data() + at, static_cast<int>(2 * n), audio_format);
    drain();
  }
  fe.EndUtterance();
  drain();

  const int cols = fe.FeatureDim();
  const int rows = cols > 0 ? static_cast<int>(values.size() / static_cast<size_t>(cols)) : 0;
  bool ok = false;
  if (format == "ark") {
    ok = WriteArk(args[2], key, values, rows, cols);
  } else if (format == "npy") {
    ok = WriteNpy(args[2], values, rows, cols);
  } else {
    ok = WriteText(args[2], values, rows, cols);
  }
  if (ok && !levels_path.empty()) {
    FILE* f = std::fopen(levels_path.c_str(), "w");
    ok = f != nullptr;
    if (f) {
      for (const auto& e : levels) std::fprintf(f, "%d %.6f\n", e.frame, e.level_db);
      ok = std::fclose(f) == 0;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "fe_dump: cannot write %s\n", args[2].c_str());
    return 2;
  }
  return 0;
}
