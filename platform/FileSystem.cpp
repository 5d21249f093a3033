/*
 * Lists, creates, atomically replaces and deletes files and directories through POSIX calls,
 * reporting each failure through Fail(). Tree removal opens the root without following links, then
 * RemoveContents() lists each directory, empties its subdirectories depth first and removes
 * entries relative to the open descriptor. Deletion code looks at entries without following links,
 * so a link to a directory is unlinked and not entered.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {
namespace {

constexpr int kMaxDepth = 256;

bool Fail(std::string* error, const std::string& path, int err) {
  if (error) *error = path + ": " + ErrnoText(err);
  return false;
}

bool RemoveContents(int dirfd, const std::string& path, int depth, std::string* error) {
  // The top call passes 0, so directories 256 levels below the root are still emptied, while one
  // at level 257 fails with ELOOP. Each level keeps a descriptor open, so the limit bounds these
  // as well as the stack.
  if (depth > kMaxDepth) return Fail(error, path, ELOOP);
  std::vector<std::string> names;
  // All names are collected before the first removal, because deleting entries during a readdir()
  // scan can affect what it returns.
  if (!ListDirectoryNames(dirfd, path, &names, error)) return false;
  for (const auto& name : names) {
    std::string child = JoinPath(path, name);
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that vanished since the listing already counts as removed.
      if (errno == ENOENT) continue;
      return Fail(error, child, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // If the directory was swapped for a symbolic link after fstatat(), O_NOFOLLOW makes this
      // open fail instead of leading outside the tree.
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return Fail(error, child, errno);
      if (!RemoveContents(sub.get(), child, depth + 1, error)) return false;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return Fail(error, child, errno);
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      return Fail(error, child, errno);
    }
  }
  return true;
}

}  // namespace

bool ListDirectoryNames(int dirfd, const std::string& path, std::vector<std::string>* names,
                        std::string* error) {
  // closedir() also closes the descriptor given to fdopendir(), so a duplicate is handed over and
  // the caller's stays open.
  int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return Fail(error, path, errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    // Saved first, since close() may overwrite errno.
    int err = errno;
    ::close(dup_fd);
    return Fail(error, path, err);
  }
  // The duplicate shares the caller's position: start from the top whatever was read before.
  ::rewinddir(dir);
  // readdir() returns null both at the end and on an error; only a changed errno tells them apart.
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) names->push_back(ent->d_name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(error, path, err);
  return true;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof(buf));
  return text ? std::string(text) : std::string("error ") + std::to_string(err);
}

bool MakePrivateTempDir(const std::string& parent, const std::string& prefix, std::string* dir, std::string* error) {
  std::string pattern = JoinPath(parent, prefix + "XXXXXX");
  // mkdtemp() replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(error, pattern, errno);
  std::string made(buf.data());
  // mkdtemp asks for 0700 less the umask; make it exactly 0700 so the owner can use it.
  if (::chmod(made.c_str(), 0700) != 0) {
    int err = errno;
    ::rmdir(made.c_str());
    return Fail(error, made, err);
  }
  if (dir) *dir = made;
  return true;
}

bool WriteFileAtomic(const std::string& path, const std::string& data, std::string* error) {
  // The side file sits beside the target because rename() cannot cross file systems.
  std::string side_pattern = path + ".XXXXXX";
  std::vector<char> buf(side_pattern.begin(), side_pattern.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return Fail(error, path, errno);
  std::string side(buf.data());
  size_t off = 0;
  // write() may accept only part: if 4 of 10 bytes go through, off becomes 4 and the next call
  // offers the remaining 6.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(side.c_str());
      return Fail(error, path, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(side.c_str());
    return Fail(error, path, err);
  }
  // The old content stays under path until this step; a failure here or earlier leaves it
  // untouched.
  if (::rename(side.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(side.c_str());
    return Fail(error, path, err);
  }
  return true;
}

bool RemovePath(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(error, path, errno);
  int rc = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc != 0) return Fail(error, path, errno);
  return true;
}

bool RemoveTreeNoFollow(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(error, path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return Fail(error, path, errno);
    return true;
  }
  {
    // The inner block closes this descriptor before rmdir() removes the emptied directory.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Fail(error, path, errno);
    if (!RemoveContents(fd.get(), path, 0, error)) return false;
  }
  if (::rmdir(path.c_str()) != 0) return Fail(error, path, errno);
  return true;
}

}  // namespace platform
