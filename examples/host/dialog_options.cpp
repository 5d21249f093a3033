/*
 * Turns command-line arguments into DialogOptions and holds the matching usage text.
 * ParseDialogOptions works on a copy: plain flags are handled in the loop, options with a value go
 * through a table of setters that store and check it, and rules that involve several options run
 * after the loop. The caller's options are replaced only when everything has passed; otherwise the
 * first problem found is described in the error text, if the caller gave a place for it.
 */
#include "host/dialog_options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "host/host_text.h"

namespace example {

namespace {

// Accepts a whole decimal number within lo..hi, both ends included, and leaves *out alone on
// failure.
bool ToInt(const std::string& text, long lo, long hi, int* out) {
  if (text.empty()) return false;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The test on *end refuses trailing characters, so "60s" fails where strtol alone would give 60.
  // The range is checked on the long, before it is narrowed to int.
  if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ToDouble(const std::string& text, double lo, double hi, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Written as a negated "inside the range" so that "nan", which strtod accepts, is refused: each
  // comparison with NaN is false. Infinity falls outside the finite limits used below.
  if (errno != 0 || end == nullptr || *end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// A name of an environment variable: a letter or "_", then letters, digits or "_".
bool IsEnvironmentName(const std::string& v) {
  // A leading digit is refused here because the loop accepts digits at any position: "KEY_2"
  // passes and "2KEY" does not.
  if (v.empty() || (v[0] >= '0' && v[0] <= '9')) return false;
  for (char c : v) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

// Whole-text, case-sensitive comparison: "pcm" matches, "PCM" does not.
bool OneOf(const std::string& v, std::initializer_list<const char*> choices) {
  for (const char* c : choices) {
    if (v == c) return true;
  }
  return false;
}

}  // namespace

// *out supplies the defaults and must hold usable values on entry; on failure it keeps them. error
// may be null.
bool ParseDialogOptions(const std::vector<std::string>& args, DialogOptions* out,
                        std::string* error) {
  DialogOptions o = *out;
  using Setter = std::function<bool(const std::string&)>;
  // Each setter returns whether the value is acceptable. Many store it before judging it, which
  // does no harm because a refusal ends the parse and o is thrown away. The setters hold
  // references to o, so the table must not outlive this call.
  const std::map<std::string, Setter> with_value = {
      {"--url", [&](const std::string& v) { o.url = v; return !v.empty(); }},
      {"--api-key-env",
       [&](const std::string& v) {
         // Checks the form of the name only; whether such a variable is set is not looked at here.
         o.api_key_env = v;
         return IsEnvironmentName(v);
       }},
      {"--mode",
       [&](const std::string& v) {
         o.mode = v;
         return OneOf(v, {"duplex", "tap2talk", "push2talk", "kws_duplex"});
       }},
      {"--input", [&](const std::string& v) { o.input = v; return !v.empty(); }},
      {"--output", [&](const std::string& v) { o.output = v; return !v.empty(); }},
      {"--upstream",
       [&](const std::string& v) {
         o.upstream_format = v;
         return OneOf(v, {"pcm", "opus", "opu", "opu2", "raw-opus"});
       }},
      {"--downstream",
       [&](const std::string& v) {
         o.downstream_format = v;
         return OneOf(v, {"pcm", "opus", "opu", "opu2", "raw-opus"});
       }},
      {"--downstream-rate",
       [&](const std::string& v) { return ToInt(v, 8000, 48000, &o.downstream_rate_hz); }},
      {"--app-id", [&](const std::string& v) { o.app_id = v; return !v.empty(); }},
      {"--workspace-id", [&](const std::string& v) { o.workspace_id = v; return !v.empty(); }},
      {"--timeout", [&](const std::string& v) { return ToInt(v, 1, 3600, &o.timeout_s); }},
      {"--workspace", [&](const std::string& v) { o.workspace = v; return !v.empty(); }},
      {"--vad", [&](const std::string& v) { o.vad = v; return OneOf(v, {"service", "internal"}); }},
      {"--aec", [&](const std::string& v) { o.aec = v; return OneOf(v, {"on", "off"}); }},
      {"--gate-db", [&](const std::string& v) { return ToDouble(v, -100, 0, &o.gate.threshold_db); }},
      {"--gate-open-ms", [&](const std::string& v) { return ToInt(v, 1, 2000, &o.gate.open_ms); }},
      {"--gate-close-ms", [&](const std::string& v) { return ToInt(v, 1, 5000, &o.gate.close_ms); }},
      {"--preroll-ms", [&](const std::string& v) { return ToInt(v, 20, 3000, &o.gate.preroll_ms); }},
      {"--python", [&](const std::string& v) { o.python = v; return !v.empty(); }},
      {"--service-script", [&](const std::string& v) { o.service_script = v; return !v.empty(); }},
      {"--recognised", [&](const std::string& v) { o.recognised = v; return !v.empty(); }},
      {"--answer", [&](const std::string& v) { o.answer = v; return !v.empty(); }},
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after a help request, so a later unknown option still fails. Help lifts
      // the need for --input, but not the other rules after the loop.
      o.help = true;
      continue;
    }
    if (arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (arg == "--keep-files") {
      o.keep_files = true;
      continue;
    }
    // Must come before the table lookup, and its message must not repeat the argument, which may
    // contain the key. The "=" in the prefix test lets "--api-key-env=NAME" through to the table.
    if (arg == "--api-key" || arg.rfind("--api-key=", 0) == 0) {
      if (error) *error = "the API key is read from the environment (--api-key-env NAME), never "
                          "from the command line";
      return false;
    }
    std::string name = arg;
    std::string value;
    bool inline_value = false;
    // The first "=" splits, so a value may contain more of them: "--answer=a=b" gives the value
    // "a=b".
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      // Recorded apart from the value, because "--url=" has an empty value that its setter must
      // refuse; judging by emptiness would take the next argument instead.
      inline_value = true;
    }
    const auto it = with_value.find(name);
    // Stray words without dashes end here too, and so does "--verbose=1": the flags are compared
    // as whole arguments above and are not in the table.
    if (it == with_value.end()) {
      if (error) *error = "unknown option " + name;
      return false;
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) {
        if (error) *error = "option " + name + " needs a value";
        return false;
      }
      // Takes the next argument whatever it looks like, so "--output --verbose" names a file
      // "--verbose". It also moves i, so the loop does not read the value as an option.
      value = args[++i];
    }
    // An option given twice runs its setter twice, and the last value stays.
    if (!it->second(value)) {
      if (error == nullptr) return false;
      if (name == "--api-key-env") {
        // Given the key itself instead of a variable's name: never shown in the clear.
        *error = "bad value for --api-key-env: " + MaskKey(value) +
                 " (it takes the name of the environment variable that holds the key)";
      } else {
        *error = "bad value for " + name + ": " + value;
      }
      return false;
    }
  }
  // From here on the options are judged together, after the loop, so their order on the command
  // line does not matter.
  if (!o.help && o.input.empty()) {
    if (error) *error = "--input FILE.wav is required";
    return false;
  }
  // An empty vad passes, as UsesInternalVad counts it as the engine's own detector.
  if ((o.mode == "tap2talk" || o.mode == "kws_duplex") && o.vad == "service") {
    if (error) *error = "--mode " + o.mode + " needs the engine's own voice detector (--vad internal)";
    return false;
  }
  // Even "internal" is refused. This relies on vad staying empty when the option was not given, so
  // a default text put there would make push2talk fail.
  if (o.mode == "push2talk" && !o.vad.empty()) {
    if (error) *error = "--mode push2talk takes no --vad: the host's talk button starts and ends the turn";
    return false;
  }
  // An empty url stands for the local service; with --url the upstream format is not restricted.
  if (o.mode == "kws_duplex" && o.url.empty() && o.upstream_format != "pcm") {
    if (error) *error = "--mode kws_duplex with the local service needs --upstream pcm (it finds the end of the question only in PCM)";
    return false;
  }
  // The setters checked each gate value against its own range; this asks about the settings as a
  // whole, including those left at their defaults.
  if (!o.gate.Valid()) {
    if (error) *error = "the voice gate settings are not usable";
    return false;
  }
  *out = o;
  return true;
}

bool UsesInternalVad(const DialogOptions& o) {
  // Anything but "service" counts, so both "internal" and an option not given yield true.
  return o.vad != "service";
}

// Only the program name is filled in. Choices, defaults and option names are plain text, not taken
// from the setter table, so a change there has to be repeated here by hand.
std::string DialogUsage(const std::string& program) {
  return "usage: " + program +
         " --input SPEECH.wav [options]\n"
         "\n"
         "Holds a spoken dialog with a dialog service through the dialog class Veritalk:\n"
         "streams SPEECH.wav (16-bit PCM, mono, 16 kHz) in real time as microphone audio,\n"
         "prints dialog states, events and texts, and writes the synthesised answer to a WAV\n"
         "file. Without --url it starts the local dialog service (TLS, fresh local CA) and\n"
         "talks to that.\n"
         "\n"
         "  --url URL              service URL (wss://...); default: the local dialog service\n"
         "  --api-key-env NAME     environment variable that holds the API key\n"
         "                         (default VERITALK_API_KEY; the local service makes its own\n"
         "                         key when the variable is not set)\n"
         "  --mode MODE            interaction mode: duplex (default), tap2talk, push2talk\n"
         "                         (the example presses \"talk\" as the input starts and\n"
         "                         lets go 300 ms after its last word) or kws_duplex (duplex\n"
         "                         that sleeps until the keyword spotter hears the wake\n"
         "                         phrase \"hey veritalk\", which the input then says first;\n"
         "                         its files are in the workspace)\n"
         "  --vad internal|service who starts the user's turn: the engine's own voice\n"
         "                         detector (default; it needs its model files in the\n"
         "                         workspace) or, in duplex only, the service; the service\n"
         "                         ends the turn (not in push2talk: the button does both)\n"
         "  --aec on|off           the engine's echo canceller (default on; it needs\n"
         "                         mindaes.bin in the workspace); the answer is pushed as\n"
         "                         its reference while it \"plays\"\n"
         "  --workspace DIR        the engine's resource folder (default: the library's\n"
         "                         OlResources)\n"
         "  --output FILE.wav      the answer audio (default answer.wav)\n"
         "  --upstream FMT         pcm, opus, opu, opu2 or raw-opus (default pcm)\n"
         "  --downstream FMT       pcm, opus, opu, opu2 or raw-opus (default pcm)\n"
         "  --downstream-rate HZ   answer sample rate (default 16000)\n"
         "  --app-id ID, --workspace-id ID   the service's ids (default veritalk-example)\n"
         "  --timeout S            give up after S seconds (default 60)\n"
         "  --verbose              also print the content messages as they came\n"
         "  --gate-db DB           push2talk: the level (dBFS) at which the example counts\n"
         "                         the input as speech, to find its last word (default -35)\n"
         "  --gate-open-ms MS, --gate-close-ms MS, --preroll-ms MS   the same check's timing\n"
         "  --python PATH, --service-script PATH   how to run the local dialog service\n"
         "  --recognised TEXT, --answer TEXT       the local service's texts\n"
         "  --keep-files           keep the local service's certificates, record and log\n"
         "\n"
         "Exit status: 0 when an answer came, 1 on a failure, a time-out or no answer, 2 for\n"
         "bad usage or an input file or workspace that cannot be used.\n";
}

}  // namespace example
