#ifndef PLATFORM_FILE_SYSTEM_H_
#define PLATFORM_FILE_SYSTEM_H_

#include <string>
#include <vector>

namespace platform {

// File helpers for exports. Each returns false on failure and then sets `*error` (when not
// null) to "<path>: <system error text>". None follows a symbolic link when it deletes.

// "a" + "/" + "b", without doubling a "/" at the join.
std::string JoinPath(const std::string& a, const std::string& b);

// The system's text for an errno value.
std::string ErrnoText(int err);

// Appends the names in the directory open as `dirfd` to `*names`, without "." and "..".
// `dirfd` stays open; every call lists the whole directory, whatever was read from it
// before. `path` names the directory in the error.
bool ListDirectoryNames(int dirfd, const std::string& path, std::vector<std::string>* names,
                        std::string* error);

// Creates a fresh directory "<parent>/<prefix>XXXXXX" with mode 0700 (mkdtemp); its path goes
// to `*dir`.
bool MakePrivateTempDir(const std::string& parent, const std::string& prefix, std::string* dir, std::string* error);

// Writes `data` to a side file in the same directory and renames it over `path`, so readers see
// either the old file or the whole new one. The file gets mode 0600.
bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error);

// Removes one file or symbolic link (never what a link points to), or an empty directory.
bool RemovePath(const std::string& path, std::string* error);

// Removes `path` and, when it is a directory, everything in it. Symbolic links inside are
// removed as links; nothing outside `path` is touched. A `path` that is itself a symbolic link
// is removed as a link. Stops at the first failure.
bool RemoveTreeNoFollow(const std::string& path, std::string* error);

}  // namespace platform

#endif  // PLATFORM_FILE_SYSTEM_H_
