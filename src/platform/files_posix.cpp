#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace {

constexpr std::size_t chunksize = std::size_t{1} << 20;

// The kernel's own limit on a chain of symbolic links.
constexpr int maxlinks = 40;

// Keeps the temporary's name inside NAME_MAX however long the output's name is.
constexpr std::size_t maxtempbase = 200;

class fdclose {
 public:
  explicit fdclose(int open) : fd(open) {}
  fdclose(const fdclose&) = delete;
  fdclose& operator=(const fdclose&) = delete;
  ~fdclose() { ::close(fd); }

 private:
  int fd;
};

}  // namespace

bool readfile(const std::string& path, const std::function<void(std::string_view)>& take,
              std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = reasontext(errno);
    return false;
  }
  const fdclose closer(fd);
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunksize);
  while (true) {
    const ssize_t got = ::read(fd, buffer.get(), chunksize);
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = reasontext(errno);
      return false;
    }
    if (got == 0) return true;
    take(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
}

void outstream::drain() {
  const char* p = buf.data();
  std::size_t left = error == 0 ? buf.size() : 0;
  const int fd = static_cast<int>(handle);
  while (left > 0) {
    const ssize_t done = ::write(fd, p, left);
    if (done < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (done == 0) {  // no progress and no reason: do not spin
      error = EIO;
      break;
    }
    p += done;
    left -= static_cast<std::size_t>(done);
  }
  buf.clear();
}

std::string reasontext(int error) { return std::strerror(error); }

namespace {

using filler = std::function<void(outstream&)>;
// The descriptor that a path names when it stands for an open stream of this process, or -1.
// Matched by name before anything is resolved: followed as a link, /dev/stdout ends in
// /proc/self/fd/1, whose target text ("pipe:[...]", a terminal, a deleted file) names no
// file that could be replaced.
int streamfd(std::string_view path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const std::string_view dir :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/")}) {
    if (!path.starts_with(dir)) continue;
    const std::string_view digits = path.substr(dir.size());
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return -1;
    int fd = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return fd;
  }
  return -1;
}

bool readlinkto(const std::string& path, std::string& target) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t len = ::readlink(path.c_str(), buf.data(), buf.size());
    if (len < 0) return false;
    if (static_cast<std::size_t>(len) < buf.size()) {
      buf.resize(static_cast<std::size_t>(len));
      target = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: try again with more room
  }
}

// Where the output really goes. Follows the chain of symbolic links at `path`, so that the
// file at the end of the chain is replaced and the links stay. Then `fd` is the stream named
// on the way, or -1 and `exists` tells whether `path`, now the end of the chain, exists, with
// its status in `st`. Returns 0 or the errno of the failure.
int resolve(std::string& path, int& fd, bool& exists, struct stat& st) {
  for (int links = 0;; ++links) {
    fd = streamfd(path);
    if (fd >= 0) return 0;
    if (::lstat(path.c_str(), &st) != 0) {
      exists = false;
      // A missing file, or a dangling link's target, is created.
      return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    if (links == maxlinks) return ELOOP;
    std::string target;
    if (!readlinkto(path, target)) return errno;
    if (!target.starts_with('/')) {
      const std::size_t slash = path.rfind('/');
      if (slash != std::string::npos) target.insert(0, path, 0, slash + 1);
    }
    path = std::move(target);
  }
}

int writeto(int fd, const filler& fill) {
  outstream out(fd);
  fill(out);
  return out.finish();
}

// A descriptor we did not open: written in place, as nothing could be renamed over it. What
// stdio still holds for it goes first, so the two never interleave.
int writestream(int fd, const filler& fill) {
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  return writeto(fd, fill);
}

// A pipe or a device: written in place too; it has no directory entry to replace and
// cannot be synced.
int writedevice(const std::string& path, const filler& fill) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = writeto(fd, fill);
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

std::string tempname(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() > maxtempbase) base.resize(maxtempbase);
  return dir + "." + base + ".XXXXXX";
}

// The temporary is removed unless it has been renamed over the output, also when the
// formatting runs out of memory.
class tempfile {
 public:
  explicit tempfile(std::string name) : path(std::move(name)) {
    fd = ::mkstemp(path.data());
    if (fd < 0) error = errno;
  }
  tempfile(const tempfile&) = delete;
  tempfile& operator=(const tempfile&) = delete;
  ~tempfile() {
    if (fd >= 0) ::close(fd);
    if (!kept) ::unlink(path.c_str());
  }

  int descriptor() const { return fd; }
  int failure() const { return error; }
  // Closes and renames. Returns 0 or the errno of the failure.
  int commit(const std::string& target) {
    const int open = fd;
    fd = -1;
    if (::close(open) != 0) return errno;
    if (::rename(path.c_str(), target.c_str()) != 0) return errno;
    kept = true;
    return 0;
  }

 private:
  std::string path;
  int fd = -1;
  int error = 0;
  bool kept = false;
};

mode_t newmode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The rename is durable only once the directory that holds the new entry is synced. A
// directory that cannot be opened or synced (some file systems refuse) costs durability, not
// correctness, so that is no failure.
void syncdir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// `old` is the status of the file being replaced, or null for a new file.
int replace(const std::string& path, const struct stat* old, const filler& fill) {
  tempfile temp(tempname(path));
  if (temp.failure() != 0) return temp.failure();
  const int fd = temp.descriptor();
  if (const int error = writeto(fd, fill); error != 0) return error;
  // mkstemp makes the file 0600 and ours; the old file's owner and mode go on before the sync
  // so that they are synced too. Only a privileged user can give a file away, and failing to
  // is no reason to keep the old contents.
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    [[maybe_unused]] const int ignored = ::fchown(fd, old->st_uid, old->st_gid);
  }
  if (::fchmod(fd, old != nullptr ? old->st_mode & 07777 : newmode()) != 0) return errno;
  if (::fsync(fd) != 0) return errno;
  if (const int error = temp.commit(path); error != 0) return error;
  syncdir(path);
  return 0;
}

// Returns 0 or the errno of the first failure.
int output(std::string path, const filler& fill) {
  if (path.empty()) return ENOENT;
  int fd = -1;
  bool exists = false;
  struct stat st {};
  if (const int error = resolve(path, fd, exists, st); error != 0) return error;
  if (fd >= 0) return writestream(fd, fill);
  // A directory lands here too, and its open fails with EISDIR before anything is created.
  if (exists && !S_ISREG(st.st_mode)) return writedevice(path, fill);
  return replace(path, exists ? &st : nullptr, fill);
}

}  // namespace

bool writefile(const std::string& path, const filler& fill, std::string& reason) {
  const int error = output(path, fill);
  if (error == 0) return true;
  reason = reasontext(error);
  return false;
}
