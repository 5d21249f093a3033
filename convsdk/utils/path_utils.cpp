/*
 * Cleans up path text and, on top of that, splits, joins and compares paths, creates directories
 * and probes files. Two file-local functions do the cleaning on a std::string; the public path
 * functions wrap them and copy the result back for callers that pass a char buffer. The path
 * functions work on text alone, while the directory and file functions go to the file system.
 */
#include "convsdk/utils/path_utils.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "convsdk/utils/log.h"

namespace convsdk {

namespace {

constexpr const char* kDirTag = "DirUtils";

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// Separators are replaced before the white space goes, so the untouched first character is that of
// the untrimmed text: "\a" keeps its backslash, but " \a" becomes "/a".
void NormalizeText(std::string& s, char sep) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (sep != 0) {
      if (s[i] == '\\' || s[i] == '/') s[i] = sep;
    } else if (s[i] == '\\') {
      s[i] = '/';
    }
  }
  size_t end = s.size();
  while (end > 0 && IsSpace(s[end - 1])) --end;
  size_t begin = 0;
  while (begin < end && IsSpace(s[begin])) ++begin;
  s = s.substr(begin, end - begin);
}

// Trimming has to come first, or white space would hide the last slash: "a/ " turns into "a/" and
// then "a". One slash at most is removed, so "a//" gives "a/".
void NormalizeText(std::string& s, bool trailing_sep, char sep) {
  NormalizeText(s, sep);
  if (trailing_sep) {
    if (!s.empty() && s.back() != '/') s.push_back('/');
  } else if (s.size() > 1 && s.back() == '/') {
    s.pop_back();
  }
}

// Copies the terminator too. Only a '/' appended for `trailing_sep` can make the text longer than
// it was, which is why that form needs the spare byte.
char* StoreBack(const std::string& s, char* path) {
  memcpy(path, s.c_str(), s.size() + 1);
  return path;
}

}  // namespace

char* Path::Normalize(char* path, char sep) {
  if (path == nullptr) return nullptr;
  std::string s(path);
  NormalizeText(s, sep);
  return StoreBack(s, path);
}

char* Path::Normalize(char* path, bool trailing_sep, char sep) {
  if (path == nullptr) return nullptr;
  std::string s(path);
  NormalizeText(s, trailing_sep, sep);
  return StoreBack(s, path);
}

std::string Path::Normalize(std::string& path, bool trailing_sep, char sep) {
  NormalizeText(path, trailing_sep, sep);
  return path;
}

int Path::GetDirectoryName(const char* path, char* out) {
  // Cleared before the checks so that a null `path` still leaves the caller an empty string.
  if (out != nullptr) out[0] = '\0';
  if (path == nullptr || out == nullptr) return -1;
  const std::string dir = GetDirectoryName(std::string(path));
  // Never longer than `path`, so it fits the caller's buffer.
  memcpy(out, dir.c_str(), dir.size() + 1);
  return 0;
}

std::string Path::GetDirectoryName(const std::string& path) {
  std::string s = path;
  NormalizeText(s, 0);
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
}

std::string Path::Combine(std::string dir, std::string name) {
  NormalizeText(dir, false, 0);
  NormalizeText(name, false, 0);
  if (name.size() >= 2 && name[0] == '.' && name[1] == '/' && !dir.empty()) name.erase(0, 2);
  // A root `dir` keeps its slash through normalisation, so "/" and "x" give "/x"; "a/b/" and "./c"
  // take the last line and give "a/b/c".
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Compares text only: "a/./b" and "a/b" count as different, and links are not resolved.
bool Path::IsSamePath(std::string a, std::string b) {
  NormalizeText(a, false, '/');
  NormalizeText(b, false, '/');
  return a == b;
}

int Directory::Create(const char* file_path) {
  if (file_path == nullptr) return 0;
  std::string path(file_path);
  NormalizeText(path, 0);
  const size_t last = path.rfind('/');
  if (last == std::string::npos) return 1;
  path.resize(last);
  // Each ancestor level in turn; "." and ".." components already exist.
  size_t start = 0;
  // A level is created on reaching the slash that ends it. For "a/b/c.txt" the text is now "a/b",
  // so the loop makes "a" and the call after it makes "a/b".
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string component = path.substr(start, i - start);
    if (!component.empty() && component != "." && component != "..") {
      mkdir(path.substr(0, i).c_str(), 0777);
    }
    start = i + 1;
  }
  if (!path.empty()) mkdir(path.c_str(), 0777);
  return 1;
}

void Directory::Create2(const char* dir) {
  if (dir == nullptr) return;
  logsdk::Log::i(kDirTag, __LINE__, "create debug dir: %s", dir);
  if (mkdir(dir, 0775) == 0) return;
  struct stat st;
  // mkdir also fails when the name is taken, so stat decides: an existing directory is fine, a
  // plain file of that name is an error.
  if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
    logsdk::Log::d(kDirTag, __LINE__, "dir(%s) existed", dir);
  } else {
    logsdk::Log::e(kDirTag, __LINE__, "create debug dir(%s) failed", dir);
  }
}

bool File::IsReadable(const char* path) { return path != nullptr && access(path, R_OK) == 0; }

bool File::IsExistence(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

}  // namespace convsdk
