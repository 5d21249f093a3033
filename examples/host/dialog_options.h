#ifndef EXAMPLES_HOST_DIALOG_OPTIONS_H_
#define EXAMPLES_HOST_DIALOG_OPTIONS_H_

// Command line of the example host. The API key is never an option: it is read from the
// environment variable the options name, so that it does not show in the process list.

#include <string>
#include <vector>

#include "host/energy_gate.h"

namespace example {

struct DialogOptions {
  std::string url;  // empty: start the local dialog service and talk to it
  std::string api_key_env = "VERITALK_API_KEY";
  // "duplex", "tap2talk", "push2talk" (the example presses "talk" as the input starts and
  // lets go 300 ms after its last word) or "kws_duplex" (the input says the wake phrase first).
  std::string mode = "duplex";
  std::string input;            // WAV file streamed as microphone audio
  std::string output = "answer.wav";
  std::string upstream_format = "pcm";
  std::string downstream_format = "pcm";
  int downstream_rate_hz = 16000;
  std::string app_id = "veritalk-example";
  std::string workspace_id = "veritalk-example";
  int timeout_s = 60;  // the whole dialog, from connect to the last answer
  // The engine's resource folder (its model files); empty: the library's "OlResources".
  std::string workspace;
  // Who starts the user's turn: "internal" (the engine's own voice detector, Veritalk's
  // default) or "service" (duplex only: the service's speech detection); empty: "internal".
  // Either way the service ends the turn.
  std::string vad;
  // The engine's echo canceller (Veritalk's default): "on" or "off". On, the answer the
  // example "plays" is pushed as the reference in step with the microphone.
  std::string aec = "on";
  bool verbose = false;  // also print the raw content messages
  EnergyGateConfig gate;
  // The local dialog service (used without --url).
  std::string python = "/usr/bin/python3";
  std::string service_script;  // default: tests/service/dialog_service.py of the source tree
  std::string recognised;      // the service's recognised text (empty: its default)
  std::string answer;          // the service's answer text (empty: its default)
  bool keep_files = false;     // keep the service's certificates, record and log
  bool help = false;
};

// Parses argv[1..]. False with a message in `error` for an unknown option, a missing value,
// a bad number or a bad choice. "--help" sets `help` and returns true. Tap-to-talk and keyword
// duplex take only the engine's own detector; push-to-talk takes no --vad (the host's button
// starts and ends the turn; the engine keeps Veritalk's default detector setting).
bool ParseDialogOptions(const std::vector<std::string>& args, DialogOptions* out,
                        std::string* error);

// Whether the dialog runs on the engine's own voice detector.
bool UsesInternalVad(const DialogOptions& options);

// The usage text.
std::string DialogUsage(const std::string& program);

}  // namespace example

#endif  // EXAMPLES_HOST_DIALOG_OPTIONS_H_
