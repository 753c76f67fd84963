#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dbfile/dbfile.h"
#include "store/store.h"

namespace {

constexpr std::size_t flushat = std::size_t{1} << 20;

// The kernel's own limit on a chain of symbolic links.
constexpr int maxlinks = 40;

// Keeps the temporary's name inside NAME_MAX however long the output's name is.
constexpr std::size_t maxtempbase = 200;

struct textsink {
  std::string& out;

  void put(std::string_view s) { out.append(s); }
  void put(char ch) { out.push_back(ch); }
  bool failed() const { return false; }
};

// Collects the text and hands it to write(2) a megabyte at a time. After the first failed
// write it drops everything, and the formatting stops at the next row.
class fdsink {
 public:
  explicit fdsink(int target) : fd(target) { buf.reserve(flushat + 4096); }

  void put(std::string_view s) {
    buf.append(s);
    if (buf.size() >= flushat) drain();
  }
  void put(char ch) {
    buf.push_back(ch);
    if (buf.size() >= flushat) drain();
  }
  bool failed() const { return error != 0; }

  // Writes what is left. Returns 0 or the errno of the first failure.
  int finish() {
    drain();
    return error;
  }

 private:
  void drain() {
    const char* p = buf.data();
    std::size_t left = error == 0 ? buf.size() : 0;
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

  int fd;
  int error = 0;
  std::string buf;
};

template <class sink>
void putrow(sink& out, const tablazat& t, std::int64_t r) {
  const cellid* cells = t.row(r);
  for (std::int64_t col = 0; col < t.colcount; ++col) {
    if (col > 0) out.put(',');
    out.put(text(cells[col]));
  }
}

template <class sink>
void format(sink& out) {
  for (int k = 0; k < szcount && !out.failed(); ++k) {
    const szabaly& rule = sz[k];
    out.put(rule.head);
    out.put("<-");
    for (int i = 0; i < rule.bodycount; ++i) {
      if (i > 0) out.put(',');
      out.put(rule.body[i].text);
    }
    out.put('\n');
  }
  out.put('\n');
  for (int k = 0; k < tablcount && !out.failed(); ++k) {
    const tablazat& t = mytable[k];
    out.put(t.name);
    out.put('(');
    putrow(out, t, 0);
    out.put(")\n");
    constexpr std::int64_t ahead = 8;  // texts lie all over the pool: fetch them early
    for (std::int64_t r = 1; r < t.rowcount && !out.failed(); ++r) {
      if (r + ahead < t.rowcount) {
        const cellid* later = t.row(r + ahead);
        for (std::int64_t col = 0; col < t.colcount; ++col)
          prefetchtext(later[col]);
      }
      putrow(out, t, r);
      out.put('\n');
    }
    out.put('\n');
  }
}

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

int writeto(int fd) {
  fdsink out(fd);
  format(out);
  return out.finish();
}

// A descriptor we did not open: written in place, as nothing could be renamed over it. What
// stdio still holds for it goes first, so the two never interleave.
int writestream(int fd) {
  if (fd == 1) std::fflush(stdout);
  if (fd == 2) std::fflush(stderr);
  return writeto(fd);
}

// A pipe or a device: written in place too; it has no directory entry to replace and
// cannot be synced.
int writedevice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = writeto(fd);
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
int replace(const std::string& path, const struct stat* old) {
  tempfile temp(tempname(path));
  if (temp.failure() != 0) return temp.failure();
  const int fd = temp.descriptor();
  if (const int error = writeto(fd); error != 0) return error;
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
int output(std::string path) {
  if (path.empty()) return ENOENT;
  int fd = -1;
  bool exists = false;
  struct stat st {};
  if (const int error = resolve(path, fd, exists, st); error != 0) return error;
  if (fd >= 0) return writestream(fd);
  // A directory lands here too, and its open fails with EISDIR before anything is created.
  if (exists && !S_ISREG(st.st_mode)) return writedevice(path);
  return replace(path, exists ? &st : nullptr);
}

}  // namespace

void writetext(std::string& out) {
  textsink sink{out};
  format(sink);
}

bool fajlba_ir(std::string path, std::string& reason) {
  const int error = output(std::move(path));
  if (error == 0) return true;
  reason = std::strerror(error);
  return false;
}
