#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/readahead.h"
#include "platform/signals.h"

namespace {

// Closes a descriptor on every way out, a formatting that runs out of memory included.
class descriptor {
 public:
  explicit descriptor(int open) : fd(open) {}
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }

  int get() const { return fd; }
  // Closes now. Returns 0 or the errno of the failure, which for some file systems is the
  // first word of a failed write.
  int close() {
    const int open = fd;
    fd = -1;
    return ::close(open) == 0 ? 0 : errno;
  }

 private:
  int fd;
};

}  // namespace

bool readfile(const std::string& path, const std::function<void(std::string_view)>& take,
              std::string& reason, std::int64_t* size, std::size_t (*piecefor)(std::int64_t size)) {
  const descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    reason = reasontext(errno);
    return false;
  }
  struct stat st {};
  const bool regular = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode);
  const std::int64_t bytes = regular ? static_cast<std::int64_t>(st.st_size) : -1;
  if (size != nullptr) *size = bytes;
  const std::size_t piece = piecefor == nullptr ? readpiece : piecefor(bytes);
  const int fd = file.get();
  const int error = readahead(
      [fd](char* buffer, std::size_t capacity) {
        while (true) {
          const ssize_t got = ::read(fd, buffer, capacity);
          if (got >= 0) return readresult{static_cast<std::size_t>(got), 0};
          if (errno != EINTR) return readresult{0, errno};
        }
      },
      take, piece, bytes);
  if (error != 0) {
    reason = reasontext(error);
    return false;
  }
  return true;
}

namespace {

// The most bytes one write hands the system: a large text put whole leaves more than the
// buffer's megabyte gathered. The system takes the file's cache pages in runs as large as the
// write, and from 2 MiB on it took huge ones, which on this virtual machine came at a tenth of
// the speed (200 MB written 1 MiB a call in 34-43 ms, 2 MiB a call in 443-479 ms). Half a
// megabyte over the buffer's mark, so that a buffer just past it goes in one write.
constexpr std::size_t writemost = std::size_t{3} << 19;

}  // namespace

void outstream::send(const std::string_view* texts, std::size_t n) {
  const int fd = static_cast<int>(handle);
  std::size_t k = 0, at = 0;  // the next byte to go: text k, at bytes into it
  while (error == 0) {
    while (k < n && at == texts[k].size()) {
      ++k;
      at = 0;
    }
    if (k == n) break;
    constexpr int most = 64;
    iovec parts[most];
    int count = 0;
    std::size_t bytes = 0;
    for (std::size_t j = k, from = at; j < n && count < most && bytes < writemost; ++j, from = 0) {
      const std::size_t len = std::min(texts[j].size() - from, writemost - bytes);
      if (len == 0) continue;
      parts[count++] = {const_cast<char*>(texts[j].data() + from), len};
      bytes += len;
    }
    const ssize_t done = ::writev(fd, parts, count);
    if (done < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (done == 0) {  // no progress and no reason: do not spin
      error = EIO;
      break;
    }
    sent += static_cast<std::uint64_t>(done);
    for (auto left = static_cast<std::size_t>(done); left > 0;) {
      const std::size_t step = std::min(left, texts[k].size() - at);
      at += step;
      left -= step;
      if (at == texts[k].size()) {
        ++k;
        at = 0;
      }
    }
  }
#ifdef SYNC_FILE_RANGE_WRITE
  // Only a start: a failure here costs the overlap, and the sync at the end still tells.
  constexpr std::uint64_t step = std::uint64_t{2} << 20;
  if (early && error == 0 && sent - started >= step) {
    ::sync_file_range(fd, static_cast<off_t>(started), static_cast<off_t>(sent - started),
                      SYNC_FILE_RANGE_WRITE);
    started = sent;
  }
#endif
}

// Given room beforehand, a write into the temporary only fills blocks that are there: on ext4
// each write otherwise reserved its blocks and noted them as delayed, on the thread that the
// whole writing waits for (union at ten million rows: 95 ms in its writes against 65, medians
// of 5; the run 638 ms against 613, of 11). The file's length goes to the end of the room at
// once; a smaller room would not be worth the call.
void outstream::reserve(std::uint64_t bytes) {
  constexpr std::uint64_t worth = std::uint64_t{1} << 20;
  const std::uint64_t at = sent + buf.size();
  if (!temporary || !reserving || error != 0 || bytes < worth || at + bytes <= reserved) return;
  const std::uint64_t from = std::max(at, reserved);
  // A refusal (no room for all of it, a system that cannot) may still have lengthened the file.
  reserved = at + bytes;
  if (::fallocate(static_cast<int>(handle), 0, static_cast<off_t>(from),
                  static_cast<off_t>(reserved - from)) != 0) {
    reserving = false;
  }
}

int outstream::finish() {
  drain();
  // The room set aside may pass what was written.
  if (error == 0 && reserved > sent &&
      ::ftruncate(static_cast<int>(handle), static_cast<off_t>(sent)) != 0) {
    error = errno;
  }
  return error;
}

std::string reasontext(int error) { return std::strerror(error); }

namespace {

using filler = std::function<void(outstream&)>;

// The kernel's own limit on a chain of symbolic links.
constexpr int maxlinks = 40;

// Keeps the temporary's name inside NAME_MAX however long the output's name is.
constexpr std::size_t maxtempbase = 200;

// The temporary that such a signal must remove before it takes effect. The handler only reads
// these; they change only while the signals are blocked.
volatile sig_atomic_t armed = 0;
int armeddir = -1;
char armedname[NAME_MAX + 1];

void onending(int sig) {
  if (armed != 0) ::unlinkat(armeddir, armedname, 0);
  // The handler was set only over the default action, which the signal, raised again, takes
  // once the handler returns and unblocks it.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The signals above held back for the few calls that make, rename or remove the temporary, so
// that the handler never sees a name half set nor removes a name that is no longer ours.
class blocked {
 public:
  blocked() {
    const sigset_t set = endingset(false);
    ::sigprocmask(SIG_BLOCK, &set, &saved);
  }
  blocked(const blocked&) = delete;
  blocked& operator=(const blocked&) = delete;
  ~blocked() { ::sigprocmask(SIG_SETMASK, &saved, nullptr); }

 private:
  sigset_t saved;
};

// For the time of one write. A write past the file size limit would raise SIGXFSZ, whose
// default action ends the run with no word and the temporary left behind; ignored, the write
// fails with EFBIG and is reported like a full disk. A signal that a user sends to end the
// run removes the temporary first. A signal the program's caller set to be ignored or handled
// is left as it is.
class signalguard {
 public:
  signalguard() {
    struct sigaction handler {};
    handler.sa_handler = onending;
    sigemptyset(&handler.sa_mask);
    for (const int sig : endingsignals)
      sigaddset(&handler.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(endingsignals); ++i)
      taken[i] = takeover(endingsignals[i], handler);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    xfsz = takeover(SIGXFSZ, ignore);
  }
  signalguard(const signalguard&) = delete;
  signalguard& operator=(const signalguard&) = delete;
  ~signalguard() {
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    for (std::size_t i = 0; i < std::size(endingsignals); ++i) {
      if (taken[i]) ::sigaction(endingsignals[i], &deflt, nullptr);
    }
    if (xfsz) ::sigaction(SIGXFSZ, &deflt, nullptr);
  }

 private:
  static bool takeover(int sig, const struct sigaction& action) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return false;
    return ::sigaction(sig, &action, nullptr) == 0;
  }

  bool taken[std::size(endingsignals)] = {};
  bool xfsz = false;
};

std::string dirof(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

std::string baseof(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The links of /proc's fd directories, and /proc/self/exe and the like, stand for an open
// file, which may have no name left (a pipe, a deleted file) or a name that is not the way
// this path reached it. Their target text is not followed.
bool onproc(const std::string& dir) {
  struct statfs fs {};
  return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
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

// The end of the chain of symbolic links at a path: the directory entry that replacing the
// output replaces, so that the links stay. The chain is walked here only to learn that name;
// whether the path may be followed and opened at all is the kernel's to say, when it opens it.
struct place {
  std::string path;
  bool exists = false;  // the end is a file of any kind but a symbolic link
  bool open = false;    // the end is a link of /proc that stands for an open file
};

// Returns 0 or the errno of the failure.
int locate(std::string path, place& at) {
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing file, or a dangling link's target, is created; but not among /proc's
      // links, where a missing name is a descriptor that is not open.
      const int error = errno;
      if (error != ENOENT || onproc(dirof(path))) return error;
      at.path = std::move(path);
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      at.path = std::move(path);
      at.exists = true;
      return 0;
    }
    if (onproc(dirof(path))) {
      at.path = std::move(path);
      at.open = true;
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

bool samefile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor of this process that a link of /proc names, or -1: its name is a number, and
// that descriptor is open on the very file the link reaches. Written through it, the output
// goes where the descriptor's own offset and flags say, as a shell's ">>" expects.
int owndescriptor(const std::string& link) {
  const std::string digits = baseof(link);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return -1;
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
  struct stat named {
  }, open{};
  if (::stat(link.c_str(), &named) != 0 || ::fstat(fd, &open) != 0) return -1;
  return samefile(named, open) ? fd : -1;
}

// `temporary`: the temporary of a replacement, synced at its end.
int writeto(int fd, const filler& fill, bool temporary = false) {
  if (::isatty(fd)) progress_clear();  // else the output would run on from the progress line
  outstream out(fd);
  if (temporary) {
    out.writeearly();
    out.staged();
  }
  fill(out);
  return out.finish();
}

// A descriptor we did not open: what stdio still holds for it goes first, so the two never
// interleave.
int writestream(int fd, const filler& fill) {
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  return writeto(fd, fill);
}

// The output itself, emptied and written from its start, for when no temporary can take its
// place. A failure part-way leaves it incomplete.
int inplace(int fd, const filler& fill) {
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return errno;
  if (const int error = writeto(fd, fill); error != 0) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// The temporary already holds the whole text; it is copied rather than formatted again.
int copyinto(int fd, int from) {
  std::string buf(std::size_t{1} << 20, '\0');
  int readerror = 0;
  const int error = inplace(fd, [&](outstream& out) {
    while (!out.failed()) {
      const ssize_t got = ::read(from, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) readerror = errno;
      if (got <= 0) break;
      out.put(std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
  });
  return readerror != 0 ? readerror : error;
}

// Where a temporary cannot be made beside the output or renamed over it although the output
// itself may be written: a file mounted on its own (EBUSY, EXDEV), another user's file in a
// sticky directory or an immutable directory (EPERM), a read-only directory mount around a
// writable file (EROFS), a name too long for the longer name.
bool cannotrename(int error) {
  return error == EBUSY || error == EXDEV || error == EPERM || error == EROFS ||
         error == ENAMETOOLONG;
}

std::uint64_t seed() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
         (static_cast<std::uint64_t>(::getpid()) << 40);
}

// A new file, readable and writable by its owner only, in the directory `dir` under a name
// made from the output's, removed again unless it has been renamed over the output: also
// when the formatting runs out of memory, and also by a signal that ends the run.
class tempfile {
 public:
  tempfile(int folder, const std::string& base) : dir(folder) {
    const std::string prefix = "." + base.substr(0, maxtempbase) + ".";
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint64_t state = seed();
    for (int attempt = 0; attempt < 100; ++attempt) {
      name = prefix;
      for (int i = 0; i < 6; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        name += letters[(state >> 33) % (sizeof letters - 1)];
      }
      const blocked hold;
      fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        std::memcpy(armedname, name.c_str(), name.size() + 1);
        armeddir = dir;
        armed = 1;
        return;
      }
      if (errno != EEXIST) break;
    }
    error = errno;
    name.clear();
  }
  tempfile(const tempfile&) = delete;
  tempfile& operator=(const tempfile&) = delete;
  ~tempfile() {
    if (fd >= 0) ::close(fd);
    if (name.empty() || kept) return;
    const blocked hold;
    ::unlinkat(dir, name.c_str(), 0);
    armed = 0;
  }

  int descriptor() const { return fd; }
  int failure() const { return error; }

  // Closes and renames over `target`, in the same directory. Returns 0 or the errno of the
  // failure.
  int commit(const std::string& target) {
    const int open = fd;
    fd = -1;
    if (::close(open) != 0) return errno;
    const blocked hold;
    if (::renameat(dir, name.c_str(), dir, target.c_str()) != 0) return errno;
    kept = true;
    armed = 0;
    return 0;
  }

  // The temporary again, for reading, after its commit failed.
  int reopen() const { return ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  int dir;
  std::string name;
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
void syncdir(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes a temporary beside `path` and renames it over `path`. `old` is the status of the file
// being replaced, whose descriptor open for writing is `fd`; or null, and -1, for a new file.
int replace(const std::string& path, const struct stat* old, int fd, const filler& fill) {
  // The directory is held open, so that the temporary's name is short whatever the path's
  // length, and it cannot move between the temporary's making and its rename.
  const descriptor dir(::open(dirof(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  const std::string base = baseof(path);
  tempfile temp(dir.get(), base);
  if (const int error = temp.failure(); error != 0) {
    return fd >= 0 && cannotrename(error) ? inplace(fd, fill) : error;
  }
  const int tfd = temp.descriptor();
  if (const int error = writeto(tfd, fill, true); error != 0) return error;
  // The temporary is ours; the old file's owner, group and mode go on before the sync so that
  // they are synced too. Only a privileged user can give a file away, and failing to is no
  // reason to keep the old contents; but its group, which its owner can keep where they
  // belong to it, is kept then.
  struct stat made {};
  if (old != nullptr && ::fstat(tfd, &made) == 0 &&
      (made.st_uid != old->st_uid || made.st_gid != old->st_gid) &&
      ::fchown(tfd, old->st_uid, old->st_gid) != 0) {
    [[maybe_unused]] const int ignored = ::fchown(tfd, static_cast<uid_t>(-1), old->st_gid);
  }
  if (::fchmod(tfd, old != nullptr ? old->st_mode & 07777 : newmode()) != 0) return errno;
  if (::fsync(tfd) != 0) return errno;
  if (const int error = temp.commit(base); error != 0) {
    if (fd < 0 || !cannotrename(error)) return error;
    const descriptor from(temp.reopen());
    if (from.get() < 0) return errno;
    return copyinto(fd, from.get());
  }
  syncdir(dir.get());
  return 0;
}

// Returns 0 or the errno of the first failure.
int output(const std::string& path, const filler& fill) {
  if (path.empty()) return ENOENT;
  place at;
  if (const int error = locate(path, at); error != 0) return error;
  if (at.open) {
    if (const int fd = owndescriptor(at.path); fd >= 0) return writestream(fd, fill);
  } else if (!at.exists) {
    return replace(at.path, nullptr, -1, fill);
  }
  // The kernel follows the links: it alone applies every rule on following them and on
  // writing the file. A directory fails here with EISDIR before anything is created.
  descriptor fd(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  struct stat named {};
  if (S_ISREG(st.st_mode) && !at.open && ::lstat(at.path.c_str(), &named) == 0 &&
      samefile(named, st)) {
    return replace(at.path, &st, fd.get(), fill);
  }
  // A pipe or a device has no directory entry to replace and cannot be synced; another
  // process's open file, or a file that the walk above and the kernel's did not agree on,
  // is written where the kernel's open reached.
  int error = S_ISREG(st.st_mode) ? inplace(fd.get(), fill) : writeto(fd.get(), fill);
  if (const int closed = fd.close(); error == 0) error = closed;
  return error;
}

}  // namespace

bool writefile(const std::string& path, const filler& fill, std::string& reason) {
  const signalguard guard;
  const int error = output(path, fill);
  if (error == 0) return true;
  reason = reasontext(error);
  return false;
}
