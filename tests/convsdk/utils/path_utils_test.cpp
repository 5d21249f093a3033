/*
 * Checks path text handling and the file system calls built around it. The Path tests are tables
 * of input and expected text: normalising trims outer whitespace and unifies separators, and the
 * results for directory names, joining and comparing follow the same rules. The Directory and File
 * tests work below a temporary directory and confirm results with stat or by probing the file
 * before and after it is written.
 */
#include "convsdk/utils/path_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace convsdk {
namespace {

// A path that cannot be examined counts as no directory, so a failed creation and a missing path
// look the same here.
bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PathTest, NormalizeInPlace) {
  // A separator of 0 means a forward slash. Inner separators are converted, while a trailing one
  // is kept by this overload.
  struct Case {
    const char* in;
    char sep;
    const char* out;
  } cases[] = {
      {"a\\b\\c", 0, "a/b/c"},
      {"\\a\\b", 0, "\\a/b"},  // the first character is never changed
      {"\\a/b", '\\', "\\a\\b"},
      {"/a\\b/c", '\\', "/a\\b\\c"},
      {"  a/b  ", 0, "a/b"},
      {" \t\r\n", 0, ""},
      {"", 0, ""},
      {"a/b/", 0, "a/b/"},
      {"x", '/', "x"},
  };
  for (const auto& c : cases) {
    // Normalising edits the buffer, so each literal is copied first, with its terminator.
    std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
    EXPECT_EQ(Path::Normalize(buf.data(), c.sep), buf.data());
    EXPECT_STREQ(buf.data(), c.out) << "[" << c.in << "] sep " << int(c.sep);
  }
  EXPECT_EQ(Path::Normalize(static_cast<char*>(nullptr), '/'), nullptr);
}

TEST(PathTest, NormalizeTrailingSeparator) {
  // The flag asks for a trailing separator or removes one. An empty path stays empty even when one
  // is asked for, since adding it would turn the path into the root.
  struct Case {
    std::string in;
    bool trailing;
    char sep;
    std::string out;
  } cases[] = {
      {"a/b", true, 0, "a/b/"},
      {"a/b/", true, 0, "a/b/"},
      {"a/b/", false, 0, "a/b"},
      {"a/b//", false, 0, "a/b/"},  // only one trailing slash goes
      {"a\\b\\", false, 0, "a/b"},
      {"", true, 0, ""},
      {"", false, 0, ""},
      {"/", false, 0, "/"},  // the root stays the root
      {"/", true, 0, "/"},
      {" a/b/ ", false, '/', "a/b"},
  };
  for (const auto& c : cases) {
    // The string form.
    std::string s = c.in;
    // The string form both returns the result and changes its argument, so the two are checked
    // separately.
    EXPECT_EQ(Path::Normalize(s, c.trailing, c.sep), c.out) << "[" << c.in << "]";
    EXPECT_EQ(s, c.out);
    // The in-place form, with room for one more character.
    std::vector<char> buf(c.in.begin(), c.in.end());
    // One extra byte is for a separator that may be added, the other for the terminator.
    buf.resize(c.in.size() + 2, '\0');
    Path::Normalize(buf.data(), c.trailing, c.sep);
    EXPECT_STREQ(buf.data(), c.out.c_str()) << "[" << c.in << "]";
  }
}

TEST(PathTest, NormalizeStringNeverCutsLongPaths) {
  std::string long_path;
  // The names add up to 50 + 540 + 1400 = 1990 characters, well past the length asserted below.
  // Only the last separator may go, which leaves 1989.
  for (int i = 0; i < 300; ++i) long_path += "dir" + std::to_string(i) + "\\";
  ASSERT_GT(long_path.size(), 1033u);
  std::string s = long_path;
  Path::Normalize(s, false, 0);
  EXPECT_EQ(s.size(), long_path.size() - 1);
  EXPECT_EQ(s.find('\\'), std::string::npos);
}

TEST(PathTest, GetDirectoryName) {
  // The result keeps its final separator, so a file name can be appended directly. A bare name has
  // no directory part and gives an empty string.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b/c.txt", "a/b/"},
      {"/x.log", "/"},
      {"name.txt", ""},
      {"a\\b\\c", "a/b/"},
      {"  dir/file  ", "dir/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The directory part is no longer than the input, so the input's size plus a terminator is
    // enough. The filler exposes a missing terminator.
    std::vector<char> out(strlen(c.in) + 1, 'z');
    EXPECT_EQ(Path::GetDirectoryName(c.in, out.data()), 0);
    EXPECT_STREQ(out.data(), c.out) << c.in;
    EXPECT_EQ(Path::GetDirectoryName(std::string(c.in)), c.out) << c.in;
  }
  // With a null path the output is still cleared, so the caller does not go on with old text.
  char out[4] = "abc";
  EXPECT_EQ(Path::GetDirectoryName(nullptr, out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(Path::GetDirectoryName("a/b", nullptr), -1);
}

TEST(PathTest, Combine) {
  // Exactly one separator joins the parts, however many end the directory. Both sides are trimmed
  // and a trailing separator on the name is dropped. Only a leading "./" is removed, so a lone "."
  // stays.
  struct Case {
    std::string dir;
    std::string name;
    std::string out;
  } cases[] = {
      {"/data/logs/", "./a.pcm", "/data/logs/a.pcm"},
      {"/data/logs", "a.pcm", "/data/logs/a.pcm"},
      {"/data/logs//", "a.pcm", "/data/logs/a.pcm"},
      {"", "a.pcm", "a.pcm"},
      {"", "./a.pcm", "./a.pcm"},  // "./" kept when there is no directory
      {"c\\data\\x", "sub\\f.wav", "c/data/x/sub/f.wav"},
      {"/data", "sub/", "/data/sub"},
      {"/", "tmp", "/tmp"},
      {" /data ", " f ", "/data/f"},
      {"dir", ".", "dir/."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Path::Combine(c.dir, c.name), c.out) << "[" << c.dir << "] + [" << c.name << "]";
  }
}

TEST(PathTest, IsSamePath) {
  // One trailing separator is ignored, not several: "a//" is reduced to "a/", which still differs
  // from "a". Letter case counts.
  struct Case {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b/", true},
      {"/a\\b", "/a/b", true},
      {" /a/b", "/a/b ", true},
      {"/a/b", "/a/c", false},
      {"/a/b", "/A/b", false},
      {"", "", true},
      {"a//", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Path::IsSamePath(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(DirectoryTest, CreateMakesEveryAncestor) {
  testing_support::TempDir tmp;
  // The last component is taken as a file name, so only the levels before it are created.
  const std::string file = tmp.path() + "/one/two/three/file.pcm";
  EXPECT_EQ(Directory::Create(file.c_str()), 1);
  EXPECT_TRUE(IsDir(tmp.path() + "/one/two/three"));
  EXPECT_FALSE(IsDir(file));
  // Again: existing levels are fine.
  EXPECT_EQ(Directory::Create(file.c_str()), 1);
  // "." and ".." are not levels; a name ending in a dot is.
  const std::string dotted = tmp.path() + "/one/./v1./../v2/f";
  EXPECT_EQ(Directory::Create(dotted.c_str()), 1);
  EXPECT_TRUE(IsDir(tmp.path() + "/one/v1."));
  EXPECT_TRUE(IsDir(tmp.path() + "/one/v2"));
  // Backslashes are separators.
  const std::string back = tmp.path() + "\\b1\\b2\\f";
  EXPECT_EQ(Directory::Create(back.c_str()), 1);
  EXPECT_TRUE(IsDir(tmp.path() + "/b1/b2"));
  // Without a separator there is no level to make, which counts as success; a null path does not.
  EXPECT_EQ(Directory::Create("no_slash_here"), 1);
  EXPECT_EQ(Directory::Create(nullptr), 0);
}

TEST(DirectoryTest, Create2) {
  testing_support::TempDir tmp;
  const std::string dir = tmp.path() + "/debug";
  // Unlike Create, this takes the whole path as the directory and makes only its last level, so
  // the parent must exist.
  Directory::Create2(dir.c_str());
  EXPECT_TRUE(IsDir(dir));
  Directory::Create2(dir.c_str());  // existed
  EXPECT_TRUE(IsDir(dir));
  Directory::Create2((tmp.path() + "/missing/parent").c_str());  // fails, logged
  EXPECT_FALSE(IsDir(tmp.path() + "/missing/parent"));
  Directory::Create2(nullptr);
}

TEST(FileTest, ReadableAndExistence) {
  testing_support::TempDir tmp;
  // This only forms a path; the file does not exist until WriteFile below, so both probes must
  // first say no.
  const std::string f = tmp.File("a.txt");
  EXPECT_FALSE(File::IsExistence(f.c_str()));
  EXPECT_FALSE(File::IsReadable(f.c_str()));
  ASSERT_TRUE(testing_support::WriteFile(f, "x"));
  EXPECT_TRUE(File::IsExistence(f.c_str()));
  EXPECT_TRUE(File::IsReadable(f.c_str()));
  EXPECT_FALSE(File::IsExistence(nullptr));
  EXPECT_FALSE(File::IsReadable(nullptr));
}

}  // namespace
}  // namespace convsdk
