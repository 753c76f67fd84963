// The operating system's files: reading an input whole, creating or replacing an output, and
// the system's reason text for a failure. One implementation per platform (files_posix.cpp,
// files_win.cpp). Paths are bytes as the command line gave them; on Windows they hold UTF-8
// and are converted to UTF-16 only at the system call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The platform's line end, which the output and the messages use.
#ifdef _WIN32
inline constexpr std::string_view lineend = "\r\n";
#else
inline constexpr std::string_view lineend = "\n";
#endif

// Opens the file at `path` in binary and hands all its bytes to `take`, in order, in pieces of
// at most `piecefor(size)` bytes (a megabyte without it) cut anywhere (a line may span two
// pieces). When `size` is given, it is set before the first piece to the file's size in bytes,
// or -1 when that is not known in advance (a pipe, a device); only an estimate, as a file may
// change while it is read. Returns false with the system's reason in `reason` when the file
// cannot be opened or a read fails; `take` has then seen the bytes before the failure.
bool readfile(const std::string& path, const std::function<void(std::string_view)>& take,
              std::string& reason, std::int64_t* size = nullptr,
              std::size_t (*piecefor)(std::int64_t size) = nullptr);

// The piece of readfile without a piecefor.
inline constexpr std::size_t readpiece = std::size_t{1} << 20;

// The buffered sink the formatter writes into. It gathers about a megabyte and hands it to the
// system in one write. After the first failed write it drops everything it is given, and
// failed() turns true, so a writer that checks it once a row stops soon.
class outstream {
 public:
  // `target` is the open descriptor (POSIX) or HANDLE (Windows) the bytes go to; it stays open.
  explicit outstream(std::intptr_t target) : handle(target) { buf.reserve(flushat + 4096); }
  outstream(const outstream&) = delete;
  outstream& operator=(const outstream&) = delete;

  // A large text goes to the system as it stands, after what is gathered: copied into the
  // buffer first, each byte of a large table's text was copied twice on the thread that the
  // whole writing waits for.
  void put(std::string_view s) {
    if (s.size() >= direct) {
      drain();
      send(&s, 1);
      return;
    }
    buf.append(s);
    if (buf.size() >= flushat) drain();
  }
  // The n texts in order, as they stand, after what is gathered: a formatter's pieces of a few
  // dozen kilobytes each go to the system in a few calls, none of them copied.
  void put(const std::string* texts, std::size_t n) {
    drain();
    constexpr std::size_t group = 64;
    std::string_view views[group];
    for (std::size_t first = 0; first < n && error == 0; first += group) {
      const std::size_t count = std::min(group, n - first);
      for (std::size_t k = 0; k < count; ++k)
        views[k] = texts[first + k];
      send(views, count);
    }
  }
  void put(char ch) {
    buf.push_back(ch);
    if (buf.size() >= flushat) drain();
  }
  bool failed() const { return error != 0; }
  // Starts the system writing the bytes out to the device as they come, a few megabytes at a
  // time, for a file that is synced at its end: the sync then waits for the last few only.
  void writeearly() { early = true; }
  // Marks the stream as a temporary that takes the output's place only once it is whole: what
  // goes into it before a failure is never seen. A writer may then start before it knows all
  // it will write.
  void staged() { temporary = true; }
  bool isstaged() const { return temporary; }

  // Sets room aside in a temporary for about `bytes` more, which the writer expects to put
  // next: the file takes its length at once, and finish cuts it back to what was written. A
  // hint only, taken where the system can and the room is worth a call.
  void reserve(std::uint64_t bytes);

  // Writes what is still gathered. Returns 0, or the system's error number of the first
  // failure (errno on POSIX, GetLastError on Windows).
  int finish();

 private:
  static constexpr std::size_t flushat = std::size_t{1} << 20;
  static constexpr std::size_t direct = std::size_t{64} << 10;

  // Writes the n texts whole and in order to `handle`, or records the failure in `error`;
  // after a failure it writes nothing. Defined by each platform's implementation file.
  void send(const std::string_view* texts, std::size_t n);
  void drain() {
    const std::string_view gathered = buf;
    send(&gathered, 1);
    buf.clear();
  }

  std::intptr_t handle;
  int error = 0;
  std::string buf;
  bool early = false;
  bool temporary = false;
  std::uint64_t sent = 0, started = 0;  // bytes written, and those whose writing out has begun
  std::uint64_t reserved = 0;           // the file's length as far as room was asked for
  bool reserving = true;                // false once the system has refused
};

// Creates or replaces the output at `path` with what `fill` puts into the stream it is given.
// `fill` is called once. A regular file, or a new one, is replaced atomically: the text goes
// to a temporary file beside it, which is flushed, synced and renamed over it, so a reader
// sees the old file or the new one and a failure leaves the old file whole and no temporary
// behind. An existing output is replaced only where opening it for writing is allowed; a
// symbolic link is followed and its target replaced. Standard streams, other names of them,
// and devices (a pipe, a terminal, a null device) are written directly. Where the temporary
// cannot be made or renamed but the output can be opened for writing, the output is written
// in place, and a failure part-way can then leave it incomplete. Returns false with the
// system's reason in `reason` on any failure to create or write.
bool writefile(const std::string& path, const std::function<void(outstream&)>& fill,
               std::string& reason);

// The system's text for an error number of the kind outstream::finish returns.
std::string reasontext(int error);
