// Files larger than 2 GiB are read by the 32-bit build as well.
#define _FILE_OFFSET_BITS 64

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace zelkit::platform {

int openFileForReading(const char* path) {
  int file;
  // open can be interrupted by a signal before it finishes; retrying on EINTR means -1 reaches the
  // caller only for a real failure, with errno from that attempt.
  do {
    file = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (file < 0 && errno == EINTR);
  return file;
}

long long fileSize(int file) {
  struct stat status;
  // Directories, pipes and devices give -1, so a size is reported only for a regular file.
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<long long>(status.st_size);
}

namespace {

// The seconds are widened before multiplying, so the 32-bit build cannot overflow: 2 s and 500 ns
// give 2000000500.
int64_t nanoseconds(const timespec& time) { return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec; }

FileIdentity identityOf(const struct stat& status) {
  FileIdentity out;
  out.device = static_cast<uint64_t>(status.st_dev);
  out.inode = static_cast<uint64_t>(status.st_ino);
  out.size = static_cast<int64_t>(status.st_size);
  out.modifiedNs = nanoseconds(status.st_mtim);
  out.changedNs = nanoseconds(status.st_ctim);
  return out;
}

}  // namespace

bool fileIdentity(int file, FileIdentity& out) {
  struct stat status;
  if (::fstat(file, &status) != 0) return false;
  out = identityOf(status);
  return true;
}

bool fileIdentity(const char* path, FileIdentity& out) {
  struct stat status;
  if (::stat(path, &status) != 0) return false;
  out = identityOf(status);
  return true;
}

int readFile(int file, void* buffer, int length) {
  // Only EINTR is retried; a short read is returned as it is, so a caller filling a buffer loops
  // itself.
  for (;;) {
    const ssize_t got = ::read(file, buffer, static_cast<size_t>(length));
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return -1;
  }
}

void closeFile(int file) { ::close(file); }

}  // namespace zelkit::platform
