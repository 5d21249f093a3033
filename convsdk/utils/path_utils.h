#ifndef CONVSDK_UTILS_PATH_UTILS_H_
#define CONVSDK_UTILS_PATH_UTILS_H_

#include <string>

namespace convsdk {

// Path text helpers over '/'-separated text. White space is what isspace() reports.
// All functions are reentrant.
class Path {
 public:
  // In place: from the second character on, every '\' and '/' becomes `sep` when `sep` is
  // not 0, or every '\' becomes '/' when `sep` is 0 (the first character is never
  // changed); then trailing and leading white space is removed. Returns `path` (null
  // gives null).
  static char* Normalize(char* path, char sep);
  // The above, then with `trailing_sep` a '/' is appended unless the text is empty or
  // already ends with '/'; without it one trailing '/' is removed (a lone "/" stays: it is
  // the root). The buffer must have room for one more character.
  static char* Normalize(char* path, bool trailing_sep, char sep);
  // The same on a string of any length, stored back into `path` and returned.
  static std::string Normalize(std::string& path, bool trailing_sep, char sep);

  // Copies `path` to `out`, normalises it (sep 0) and cuts it after its last '/' (which
  // stays); without a '/' the result is empty. `out` needs strlen(path) + 1 bytes.
  // Returns 0, or -1 for a null argument (`out`, when given, is then "").
  static int GetDirectoryName(const char* path, char* out);
  static std::string GetDirectoryName(const std::string& path);

  // `dir` and `name` joined by exactly one '/': both normalised without a trailing '/';
  // a leading "./" of `name` is dropped when `dir` is not empty; an empty `dir` gives
  // `name` alone.
  static std::string Combine(std::string dir, std::string name);
  // True when both, normalised with sep '/' and no trailing '/', are equal byte for byte.
  static bool IsSamePath(std::string a, std::string b);
};

class Directory {
 public:
  // Creates the directory that holds the file `file_path` with every missing ancestor
  // (mode 0777 before umask). Existing levels and failures are ignored. Returns 1, or 0 for
  // a null path.
  static int Create(const char* file_path);
  // Creates the one directory `dir` (mode 0775) and logs the outcome under "DirUtils".
  static void Create2(const char* dir);
};

class File {
 public:
  static bool IsReadable(const char* path);   // access(R_OK); false for null
  static bool IsExistence(const char* path);  // access(F_OK); false for null
};

}  // namespace convsdk

#endif  // CONVSDK_UTILS_PATH_UTILS_H_
