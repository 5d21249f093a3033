/*
 * Packs a folder into a ZIP through libzip, walking it by directory descriptors instead of by full
 * paths. OLZipFolder opens the root and a Writer, then AddTree recurses and hands each subfolder
 * and opened file to that Writer. libzip reads file contents only when the archive is closed, so
 * the Writer closes and reopens it after each batch to give descriptors back. A failing step
 * returns false with the shared error string set, which ends the walk and makes OLZipFolder unlink
 * the output.
 */
#include "Source/Base/OLFolderArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

namespace {

// The root is listed at depth 0, so folders up to 64 levels below it are read; one level more
// fails the whole archive instead of being skipped.
constexpr int kMaxDepth = 64;
// Files added between two writes of the archive: each holds a descriptor until the write.
constexpr int kFilesPerBatch = 64;

struct ZipCloser {
  void operator()(zip_t* z) const {
    // Discarding drops pending additions without writing them, so an early return leaves the disk
    // as the last commit left it.
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

using platform::UniqueFd;

std::string ZipErrorText(zip_t* z) { return z ? zip_strerror(z) : "zip error"; }

class Writer {
 public:
  Writer(std::string path, std::string* error) : path_(std::move(path)), error_(error) {}

  bool Open(bool create) {
    int err = 0;
    // Only the first open may truncate: the reopen after a batch passes 0, since truncating there
    // would lose the entries already written.
    archive_.reset(zip_open(path_.c_str(), create ? (ZIP_CREATE | ZIP_TRUNCATE) : 0, &err));
    if (!archive_) {
      zip_error_t ze;
      zip_error_init_with_code(&ze, err);
      *error_ = path_ + ": " + zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return false;
    }
    return true;
  }

  // Writes what was added so far and reopens the archive, releasing the files' descriptors.
  bool Commit(bool reopen) {
    // zip_close frees the handle only when it succeeds, so ownership leaves the smart pointer
    // first. After a failure the handle is still valid for its error text and has to be discarded
    // by hand.
    zip_t* z = archive_.release();
    if (zip_close(z) != 0) {
      *error_ = path_ + ": " + ZipErrorText(z);
      zip_discard(z);
      return false;
    }
    pending_ = 0;
    return reopen ? Open(false) : true;
  }

  bool AddDir(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(archive_.get(), name.c_str(), ZIP_FL_ENC_GUESS);
    if (idx < 0) return Fail(name);
    SetAttributes(idx, st);
    return true;
  }

  // Takes ownership of `fd`.
  bool AddFile(const std::string& name, int fd, const struct stat& st) {
    // Ownership moves in steps, from descriptor to stream to source to archive; each failure
    // branch frees the object that holds it at that point.
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
      ::close(fd);
      *error_ = name + ": " + platform::ErrnoText(errno);
      return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_filep_create(f, 0, -1, &ze);
    if (src == nullptr) {
      std::fclose(f);
      *error_ = name + ": " + zip_error_strerror(&ze);
      zip_error_fini(&ze);
      return false;
    }
    zip_error_fini(&ze);
    zip_int64_t idx = zip_file_add(archive_.get(), name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return Fail(name);
    }
    // Must come before the batch check, because Commit closes the handle that `idx` belongs to.
    SetAttributes(idx, st);
    // With 130 files, the 64th and 128th trigger a write here and the last two wait for the final
    // Commit(false).
    if (++pending_ >= kFilesPerBatch) return Commit(true);
    return true;
  }

 private:
  bool Fail(const std::string& name) {
    *error_ = name + ": " + ZipErrorText(archive_.get());
    return false;
  }

  void SetAttributes(zip_int64_t idx, const struct stat& st) {
    zip_uint64_t i = static_cast<zip_uint64_t>(idx);
    zip_file_set_mtime(archive_.get(), i, st.st_mtime, 0);
    // Unix mode bits sit in the upper half of the attributes: a regular file with 0644 has mode
    // 0x81A4, stored as 0x81A40000.
    zip_file_set_external_attributes(archive_.get(), i, 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(st.st_mode & 0177777) << 16);
  }

  std::string path_;
  std::string* error_;
  ZipPtr archive_;
  int pending_ = 0;
};

bool AddTree(Writer& writer, int dirfd, const std::string& prefix, const std::string& where, int depth,
             std::string* error) {
  if (depth > kMaxDepth) {
    *error = where + ": " + platform::ErrnoText(ELOOP);
    return false;
  }
  std::vector<std::string> names;
  if (!platform::ListDirectoryNames(dirfd, where, &names, error)) return false;
  for (const auto& name : names) {
    std::string path = platform::JoinPath(where, name);
    struct stat st {};
    // A link is reported as a link here, so it matches neither branch below.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      *error = path + ": " + platform::ErrnoText(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR) continue;  // replaced by a link meanwhile
        *error = path + ": " + platform::ErrnoText(errno);
        return false;
      }
      if (!writer.AddDir(prefix + name + "/", st)) return false;
      if (!AddTree(writer, sub.get(), prefix + name + "/", path, depth + 1, error)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK: a file swapped for a FIFO meanwhile must not block the open.
      UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == ELOOP || errno == ENOENT) continue;
        *error = path + ": " + platform::ErrnoText(errno);
        return false;
      }
      // The name may have been swapped since fstatat, so type, time and permissions are taken from
      // the descriptor actually opened.
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
      if (!writer.AddFile(prefix + name, fd.release(), opened)) return false;
    }
    // Symbolic links, sockets, devices and FIFOs are left out.
  }
  return true;
}

}  // namespace

bool OLZipFolder(const std::string& folder, const std::string& root_name, const std::string& archive_path,
                 std::string* error) {
  // Lets callers pass a null `error`, which the steps below write through unchecked.
  std::string scratch;
  if (error == nullptr) error = &scratch;
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    *error = folder + ": " + platform::ErrnoText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) {
    *error = folder + ": " + platform::ErrnoText(errno);
    return false;
  }
  Writer writer(archive_path, error);
  bool ok = writer.Open(true) && writer.AddDir(root_name + "/", st) &&
            AddTree(writer, root.get(), root_name + "/", folder, 0, error) && writer.Commit(false);
  // Earlier batches may already be on disk. The writer's remaining handle is discarded after this
  // without writing the file again.
  if (!ok) ::unlink(archive_path.c_str());
  return ok;
}
