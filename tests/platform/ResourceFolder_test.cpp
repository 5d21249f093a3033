#include "platform/ResourceFolder.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace {

using platform::ResourceDirectory;
using platform::ResourceDirectoryBeside;
using platform::SetResourceDirectory;

// A library loaded for one test and unloaded after it.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
  ~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // An address inside the library's own image: its dynamic section.
  const void* AddressInside() const {
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
    return map->l_ld;
  }
  void* Symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

std::string DirectoryOf(const std::string& file) { return std::filesystem::path(file).parent_path().string(); }

TEST(ResourceFolderTest, SetByTheHostIsUsedAsGiven) {
  testing_support::TempDir dir;
  ASSERT_TRUE(SetResourceDirectory(dir.path()));
  EXPECT_EQ(ResourceDirectory(), std::optional<std::string>(dir.path()));
  ASSERT_TRUE(SetResourceDirectory(""));
  // Cleared: the default again, which this test program (not the library) does not have.
  EXPECT_EQ(ResourceDirectory(), ResourceDirectoryBeside(reinterpret_cast<const void*>(&ResourceDirectory)));
}

// A folder that is not there would fail a later start far from the cause: refused at once,
// the earlier choice kept.
TEST(ResourceFolderTest, RefusesWhatIsNoFolder) {
  testing_support::TempDir dir;
  ASSERT_TRUE(testing_support::WriteFile(dir.File("a-file"), "not a folder"));
  ASSERT_EQ(symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()), 0);
  ASSERT_TRUE(SetResourceDirectory(dir.path()));
  const struct {
    const char* why;
    std::string path;
  } refused[] = {
      {"relative", "relative/OlResources"},
      {"missing", dir.File("not/made/yet")},
      {"a file", dir.File("a-file")},
      {"a link to nothing", dir.File("dangling")},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(SetResourceDirectory(c.path)) << c.why;
    EXPECT_EQ(ResourceDirectory(), std::optional<std::string>(dir.path())) << c.why << " changed the folder";
  }
  // Made later, the same path is taken.
  ASSERT_EQ(mkdir(dir.File("late").c_str(), 0700), 0);
  EXPECT_TRUE(SetResourceDirectory(dir.File("late")));
  EXPECT_EQ(ResourceDirectory(), std::optional<std::string>(dir.File("late")));
  ASSERT_TRUE(SetResourceDirectory(""));
}

TEST(ResourceFolderTest, DerivedFromTheLoadedLibrarysPath) {
  testing_support::TempDir dir;
  const std::string copy = dir.File("libveritalk.so");
  std::filesystem::copy_file(VERITALK_SHARED_LIBRARY, copy);
  ASSERT_EQ(mkdir(dir.File("OlResources").c_str(), 0700), 0);
  LoadedLibrary lib(copy);
  ASSERT_TRUE(lib.loaded()) << dlerror();
  EXPECT_EQ(ResourceDirectoryBeside(lib.AddressInside()), std::optional<std::string>(dir.File("OlResources")));
  // The copy's own default, when the library lets the symbol be found.
  using Getter = std::optional<std::string> (*)();
  if (void* sym = lib.Symbol("_ZN8platform17ResourceDirectoryEv")) {
    EXPECT_EQ(reinterpret_cast<Getter>(sym)(), std::optional<std::string>(dir.File("OlResources")));
  }
}

TEST(ResourceFolderTest, AbsentWhenNoFolderIsBesideTheLibrary) {
  testing_support::TempDir dir;
  const std::string copy = dir.File("libveritalk.so");
  std::filesystem::copy_file(VERITALK_SHARED_LIBRARY, copy);
  ASSERT_TRUE(testing_support::WriteFile(dir.File("OlResources"), "a file, not a folder"));
  LoadedLibrary lib(copy);
  ASSERT_TRUE(lib.loaded()) << dlerror();
  EXPECT_EQ(ResourceDirectoryBeside(lib.AddressInside()), std::nullopt);
  EXPECT_EQ(ResourceDirectoryBeside(nullptr), std::nullopt);
  int on_the_stack = 0;
  EXPECT_EQ(ResourceDirectoryBeside(&on_the_stack), std::nullopt);  // in no module
}

// The build makes the folder beside the library it builds.
TEST(ResourceFolderTest, BuiltLibraryHasItsFolder) {
  LoadedLibrary lib(VERITALK_SHARED_LIBRARY);
  ASSERT_TRUE(lib.loaded()) << dlerror();
  const std::optional<std::string> folder = ResourceDirectoryBeside(lib.AddressInside());
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(std::filesystem::weakly_canonical(*folder),
            std::filesystem::weakly_canonical(DirectoryOf(VERITALK_SHARED_LIBRARY) + "/OlResources"));
}

}  // namespace
