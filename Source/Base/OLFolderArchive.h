#ifndef SOURCE_BASE_OLFOLDERARCHIVE_H_
#define SOURCE_BASE_OLFOLDERARCHIVE_H_

#include <string>

// Writes a ZIP archive (libzip) of the folder `folder` at `archive_path`: the entry
// `root_name` + "/" and, below it, every subfolder and regular file of the folder with its
// relative path, modification time and permissions. Symbolic links (the folder itself
// included) are never followed: links and special files inside are left out. An existing
// file at `archive_path` is replaced. Returns false with `*error` set on failure; nothing is
// left at `archive_path` then. Call on a worker thread: it reads every file.
bool OLZipFolder(const std::string& folder, const std::string& root_name, const std::string& archive_path,
                 std::string* error);

#endif  // SOURCE_BASE_OLFOLDERARCHIVE_H_
