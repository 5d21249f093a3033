/*
 * Runs the Python reader through the shell and parses its output as JSON into `fields`. A non-zero
 * exit status and unparsable output both give false, with different prefixes in `error`.
 */
#include "support/kws_image_dump.h"

#include "support/fs_probe.h"
#include "support/python_process.h"

namespace testing_support {

bool DumpKwsImage(const std::string& kind, const std::string& path, convjson::Value* fields,
                  std::string* error) {
  const std::string script = SourcePath("tests/common/engine_core/kws/gen/kws_images.py");
  std::string out;
  // The quotes keep a path with spaces as one argument; `kind` goes in bare.
  const int status = RunShell(std::string(VERITALK_PYTHON) + " " + script + " dump " + kind +
                                  " '" + path + "'",
                              &out);
  if (status != 0) {
    *error = "reader status " + std::to_string(status) + ": " + out;
    return false;
  }
  std::string parse_error;
  if (!convsdk::json::Parse(out, fields, &parse_error)) {
    *error = "reader output is no JSON: " + parse_error;
    return false;
  }
  return true;
}

}  // namespace testing_support
