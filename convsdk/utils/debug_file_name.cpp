/*
 * Turns a start text, a stem and a running count into the path of the next dump file. Set stores
 * the settings without touching the count or the current path; Next updates the count, has
 * BuildDebugFileName sanitise and join the parts, and puts the directory in front. No file is
 * opened here, the path is only kept for path().
 */
#include "convsdk/utils/debug_file_name.h"

#include "convsdk/utils/log.h"
#include "convsdk/utils/path_utils.h"
#include "convsdk/utils/safe_text.h"

namespace convsdk {

namespace {

constexpr const char* kTag = "WaveDebug";

}  // namespace

bool BuildDebugFileName(const std::string& start_text, const std::string& file_stem, int count,
                        const char* ext, std::string* name, std::string* error) {
  const std::string stem = SanitizeFileId(file_stem);
  if (stem.empty()) {
    *error = "unusable debug file stem \"" + file_stem + "\"";
    return false;
  }
  // `count` is not used in this form, so repeated calls with an empty start text yield the same
  // name.
  if (start_text.empty()) {
    *name = stem + "." + ext;
    return true;
  }
  const std::string start = SanitizeFileId(start_text);
  if (start.empty()) {
    *error = "unusable debug start time \"" + start_text + "\"";
    return false;
  }
  *name = start + "/" + stem + "_" + std::to_string(count) + "." + ext;
  return true;
}

void DebugFileSeries::Set(bool enabled, const std::string& debug_dir,
                          const std::string& file_stem) {
  enabled_ = enabled;
  debug_dir_ = debug_dir;
  file_stem_ = file_stem;
}

bool DebugFileSeries::Next(const char* start_text, const char* ext) {
  if (start_text == nullptr) {
    logsdk::Log::e(kTag, __LINE__, "debug start time is null");
    return false;
  }
  // The raw texts are compared, so starts "a", "a", "b" count 0, 1, 0. The count moves before the
  // name is built, so a failed attempt uses up its number.
  if (last_start_ == start_text) {
    ++start_count_;
  } else {
    start_count_ = 0;
    last_start_ = start_text;
  }
  std::string name;
  std::string error;
  if (!BuildDebugFileName(start_text, file_stem_, start_count_, ext, &name, &error)) {
    logsdk::Log::e(kTag, __LINE__, "%s", error.c_str());
    return false;
  }
  logsdk::Log::d(kTag, __LINE__, "saving path %s, current wav name %s", debug_dir_.c_str(),
                 name.c_str());
  path_ = Path::Combine(debug_dir_, name);
  logsdk::Log::i(kTag, __LINE__, "open debug file %s to write", path_.c_str());
  return true;
}

}  // namespace convsdk
