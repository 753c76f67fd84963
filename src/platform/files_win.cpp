#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/readahead.h"
#include "platform/wide_win.h"

namespace {

constexpr DWORD chunksize = DWORD{1} << 20;

// A console takes only some tens of kilobytes per write on older systems; files and pipes do
// not mind the smaller pieces.
constexpr std::size_t writepiece = std::size_t{1} << 15;

// Keeps the temporary's name inside the 255 units a name may have, however long the output's.
constexpr std::size_t maxtempbase = 200;

// FileDispositionInfoEx, of later Windows 10 releases, which mingw-w64's headers hide behind a test
// of _WIN32_WINNT that no value passes.
constexpr auto dispositionex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

// Every other opener may read, write, rename or delete meanwhile: ddb holds no file against
// anyone, and the input may be the output.
constexpr DWORD shareall = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class handle {
 public:
  explicit handle(HANDLE opened = INVALID_HANDLE_VALUE) : h(opened) {}
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (open()) CloseHandle(h);
  }

  bool open() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE get() const { return h; }
  void reset(HANDLE opened) {
    if (open()) CloseHandle(h);
    h = opened;
  }
  // Returns 0 or the system's error.
  DWORD close() {
    const HANDLE was = h;
    h = INVALID_HANDLE_VALUE;
    return CloseHandle(was) != 0 ? 0 : GetLastError();
  }

 private:
  HANDLE h;
};

bool startswith(std::wstring_view s, std::wstring_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The wide API takes a path of MAX_PATH units or more only in the \\?\ form, which must be
// absolute and is not normalised: the full path is asked for first. 12 less than MAX_PATH is
// the limit of a directory's path, which a temporary beside the output can reach first.
std::wstring longform(std::wstring name) {
  if (name.size() < MAX_PATH - 12 || startswith(name, L"\\\\?\\")) return name;
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return name;
  std::wstring full(size, L'\0');
  const DWORD len = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (len == 0 || len >= size) return name;
  full.resize(len);
  if (startswith(full, L"\\\\.\\")) return full;  // a device
  if (startswith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring syspath(const std::string& path) { return longform(towide(path)); }

}  // namespace

bool readfile(const std::string& path, const std::function<void(std::string_view)>& take,
              std::string& reason, std::int64_t* size, std::size_t (*piecefor)(std::int64_t size)) {
  const handle file(CreateFileW(syspath(path).c_str(), GENERIC_READ, shareall, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.open()) {
    reason = reasontext(static_cast<int>(GetLastError()));
    return false;
  }
  LARGE_INTEGER bytes{};
  const bool disk =
      GetFileType(file.get()) == FILE_TYPE_DISK && GetFileSizeEx(file.get(), &bytes) != 0;
  const std::int64_t known = disk ? static_cast<std::int64_t>(bytes.QuadPart) : -1;
  if (size != nullptr) *size = known;
  const std::size_t piece = piecefor == nullptr ? readpiece : piecefor(known);
  // One ReadFile takes a DWORD's worth at most.
  const auto want = std::clamp<std::size_t>(piece, 1, DWORD{1} << 30);
  const HANDLE h = file.get();
  const int error = readahead(
      [h](char* buffer, std::size_t capacity) {
        DWORD got = 0;
        if (ReadFile(h, buffer, static_cast<DWORD>(capacity), &got, nullptr) != 0) {
          return readresult{got, 0};
        }
        const DWORD failed = GetLastError();
        // A pipe's writer has gone: its end.
        return readresult{0, failed == ERROR_BROKEN_PIPE ? 0 : static_cast<int>(failed)};
      },
      take, want, known);
  if (error != 0) {
    reason = reasontext(error);
    return false;
  }
  return true;
}

namespace {

// Writes the n bytes at p whole; returns 0 or the system's error number.
int writeall(HANDLE h, const char* p, std::size_t n) {
  while (n > 0) {
    DWORD done = 0;
    const auto want = static_cast<DWORD>(std::min(n, writepiece));
    if (WriteFile(h, p, want, &done, nullptr) == 0) return static_cast<int>(GetLastError());
    if (done == 0) return ERROR_WRITE_FAULT;  // no progress and no reason: do not spin
    p += done;
    n -= done;
  }
  return 0;
}

}  // namespace

// Measured on Linux only, where the system looked for room for each write block by block.
void outstream::reserve(std::uint64_t) {}

int outstream::finish() {
  drain();
  return error;
}

void outstream::send(const std::string_view* texts, std::size_t n) {
  const auto h = reinterpret_cast<HANDLE>(handle);
  for (std::size_t k = 0; k < n && error == 0; ++k)
    error = writeall(h, texts[k].data(), texts[k].size());
}

std::string reasontext(int error) {
  LPWSTR text = nullptr;
  const DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (len == 0) return "error " + std::to_string(static_cast<DWORD>(error));
  std::wstring_view reason(text, len);
  // The system's texts end with a line end of their own; the message adds the platform's.
  while (!reason.empty() &&
         (reason.back() == L'\n' || reason.back() == L'\r' || reason.back() == L' ')) {
    reason.remove_suffix(1);
  }
  std::string out = ansi(reason);
  LocalFree(text);
  return out;
}

namespace {

using filler = std::function<void(outstream&)>;

// `temporary`: a temporary that takes the output's place once it is whole.
DWORD writeto(HANDLE h, const filler& fill, bool temporary = false) {
  outstream out(reinterpret_cast<std::intptr_t>(h));
  if (temporary) out.staged();
  fill(out);
  return static_cast<DWORD>(out.finish());
}

// Writes the output through an open handle, from its start, and cuts off what is left of the
// old text. A failure part-way leaves it incomplete.
DWORD overwrite(HANDLE h, const filler& fill) {
  if (const DWORD error = writeto(h, fill); error != 0) return error;
  if (SetEndOfFile(h) == 0 || FlushFileBuffers(h) == 0) return GetLastError();
  return 0;
}

// How much of `name` names its directory: up to the last separator of either kind, or the
// "C:" of a drive's current directory.
std::size_t dirpart(std::wstring_view name) {
  const std::size_t sep = name.find_last_of(L"\\/");
  if (sep != std::wstring_view::npos) return sep + 1;
  if (name.size() >= 2 && name[1] == L':') return 2;
  return 0;
}

// The name of `path` in the system's object namespace, which the native call that links a
// file takes: \??\C:\dir\name, or \??\UNC\server\share\name.
std::wstring ntname(const std::wstring& path) {
  std::wstring full = path;
  if (const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr); size != 0) {
    full.assign(size, L'\0');
    const DWORD len = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    full.resize(len < size ? len : 0);
    if (full.empty()) full = path;
  }
  if (startswith(full, L"\\\\?\\") || startswith(full, L"\\\\.\\")) {
    return L"\\??\\" + full.substr(4);
  }
  if (startswith(full, L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Gives the open file `h` the name `target` too, in one step that replaces whatever had that
// name. Returns 0 or the system's error.
DWORD linkover(HANDLE h, const std::wstring& target) {
  const std::wstring name = ntname(target);
  const std::size_t head = offsetof(FILE_LINK_INFORMATION, FileName);
  const std::size_t bytes = head + name.size() * sizeof(wchar_t);
  if (bytes > ULONG{0xFFFF}) return ERROR_FILENAME_EXCED_RANGE;
  const auto buffer = std::make_unique<std::uint64_t[]>((bytes + 7) / 8);
  FILE_LINK_INFORMATION info{};
  info.ReplaceIfExists = TRUE;
  info.RootDirectory = nullptr;
  info.FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
  std::memcpy(buffer.get(), &info, head);
  std::memcpy(reinterpret_cast<char*>(buffer.get()) + head, name.data(), info.FileNameLength);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(h, &io, buffer.get(), static_cast<ULONG>(bytes), FileLinkInformation);
  return status >= 0 ? 0 : RtlNtStatusToDosError(status);
}

// Copies the whole of `from`, from its start; a failed read is left in `readerror`.
void copyfrom(HANDLE from, outstream& to, DWORD& readerror) {
  LARGE_INTEGER start{};
  if (SetFilePointerEx(from, start, nullptr, FILE_BEGIN) == 0) {
    readerror = GetLastError();
    return;
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(chunksize);
  DWORD got = 0;
  while (!to.failed()) {
    if (ReadFile(from, buffer.get(), chunksize, &got, nullptr) == 0) {
      readerror = GetLastError();
      return;
    }
    if (got == 0) return;
    to.put(std::string_view(buffer.get(), got));
  }
}

// The old output is held open by someone who shares reading and writing but not deletion: the
// text, whole in `from`, is copied into it, which stays the same file.
DWORD copyinto(const std::wstring& target, HANDLE from) {
  const handle out(CreateFileW(target.c_str(), GENERIC_WRITE, shareall, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.open()) return GetLastError();
  DWORD readerror = 0;
  const DWORD error = overwrite(out.get(), [&](outstream& to) { copyfrom(from, to, readerror); });
  return readerror != 0 ? readerror : error;
}

// The target could not be replaced because someone holds it: the caller copies into it.
bool held(DWORD error) { return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; }

// The temporary, beside the output so that it can take the output's place on the same volume.
// It is marked for deletion from the moment it exists, so that the system removes it when its
// handle closes, also when the run is killed. A whole one is kept by linking it over the output
// (the temporary's own name then goes with its handle), or where a volume has no links, by
// clearing the mark where the system can and renaming it. A system that can do neither gets a
// temporary marked just after it is made, which it can unmark.
enum class marking { atonce, after };

class tempfile {
 public:
  tempfile(const std::wstring& target, marking when) : atonce(when == marking::atonce) {
    const std::size_t dir = dirpart(target);
    std::wstring base = target.substr(dir);
    if (base.size() > maxtempbase) base.resize(maxtempbase);
    std::uint64_t seed = GetTickCount64() ^ (std::uint64_t{GetCurrentProcessId()} << 32);
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | (atonce ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    for (int tries = 0; tries < 100; ++tries) {
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      std::wstring suffix;
      for (int i = 0; i < 6; ++i)
        suffix += L"abcdefghijklmnopqrstuvwxyz0123456789"[(seed >> (16 + 5 * i)) % 36];
      path = longform(target.substr(0, dir) + L"." + base + L"." + suffix);
      file.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                             CREATE_NEW, flags, nullptr));
      if (file.open()) break;
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return;
    }
    if (!file.open()) return;
    error = 0;
    if (atonce) {
      marked = true;
    } else {
      FILE_DISPOSITION_INFO gone{TRUE};
      marked = SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone) != 0;
    }
  }
  tempfile(const tempfile&) = delete;
  tempfile& operator=(const tempfile&) = delete;
  ~tempfile() {
    if (kept) return;
    if (file.open()) file.close();
    if (!marked) DeleteFileW(path.c_str());
  }

  DWORD failure() const { return error; }

  // Fills the file and flushes it. Returns 0 or the system's error; the file is then still
  // removed by the destructor.
  DWORD write(const filler& fill) {
    if (const DWORD failed = writeto(file.get(), fill, true); failed != 0) return failed;
    return FlushFileBuffers(file.get()) != 0 ? 0 : GetLastError();
  }

  // Puts the written file in the place of `target`, which is left as it was on a failure.
  // Returns 0 or the system's error.
  DWORD keepas(const std::wstring& target) {
    if (atonce) {
      const DWORD linked = linkover(file.get(), target);
      if (linked == 0) {
        kept = true;
        file.close();
        return 0;
      }
      FILE_DISPOSITION_INFO_EX stay{FILE_DISPOSITION_FLAG_ON_CLOSE};
      if (SetFileInformationByHandle(file.get(), dispositionex, &stay, sizeof stay) == 0) {
        // The text goes into the old output if someone holds it; a refusal where there is no
        // old output had another cause.
        if (held(linked)) {
          if (const DWORD copied = copyinto(target, file.get()); copied != ERROR_FILE_NOT_FOUND) {
            return copied;
          }
        }
        return copyvia(target);
      }
    } else if (marked) {
      FILE_DISPOSITION_INFO stay{FALSE};
      if (SetFileInformationByHandle(file.get(), FileDispositionInfo, &stay, sizeof stay) == 0) {
        return GetLastError();
      }
    }
    marked = false;
    // The rename opens the file again, which our handle does not share.
    if (const DWORD closed = file.close(); closed != 0) return closed;
    if (const DWORD moved = moveto(target); !held(moved)) return moved;
    const handle written(CreateFileW(path.c_str(), GENERIC_READ, shareall, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!written.open()) return GetLastError();
    return copyinto(target, written.get());
  }

 private:
  // MoveFileExW either renames or leaves both files as they were; ReplaceFileW, which would
  // carry the old file's attributes and ACL over, can fail after it has removed the old file.
  DWORD moveto(const std::wstring& target) {
    if (MoveFileExW(path.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
      return GetLastError();
    }
    kept = true;
    return 0;
  }

  // Neither a link nor a cleared mark: the text goes through a temporary that can be unmarked.
  DWORD copyvia(const std::wstring& target) {
    tempfile second(target, marking::after);
    if (second.failure() != 0) return second.failure();
    DWORD readerror = 0;
    const DWORD written = second.write([&](outstream& to) { copyfrom(file.get(), to, readerror); });
    if (readerror != 0) return readerror;
    if (written != 0) return written;
    return second.keepas(target);
  }

  std::wstring path;
  handle file;
  DWORD error = ERROR_FILE_EXISTS;
  bool atonce;
  bool marked = false;
  bool kept = false;
};

// An existing file, open for writing in `old`: that open has already refused a directory and
// a file another process holds without sharing.
DWORD replace(handle& old, const std::wstring& target, const filler& fill) {
  tempfile temp(target, marking::atonce);
  // No temporary beside it (a directory that lets us write the file but create nothing):
  // the output is written in place.
  if (temp.failure() != 0) return overwrite(old.get(), fill);
  if (const DWORD error = old.close(); error != 0) return error;
  if (const DWORD error = temp.write(fill); error != 0) return error;
  return temp.keepas(target);
}

DWORD output(const std::string& path, const filler& fill) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  const std::wstring name = syspath(path);
  // The output as it stands is opened for writing first, the system following its links and
  // telling devices from files, so that it is replaced only where a plain write may go.
  handle old(CreateFileW(name.c_str(), GENERIC_WRITE, shareall, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!old.open()) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return error;
    tempfile temp(name, marking::atonce);
    if (temp.failure() != 0) return temp.failure();
    if (const DWORD failed = temp.write(fill); failed != 0) return failed;
    return temp.keepas(name);
  }
  // NUL, CON, a pipe: there is no entry to replace, and a device cannot be flushed. On a
  // console the output would otherwise run on from the progress line.
  if (GetFileType(old.get()) != FILE_TYPE_DISK) {
    DWORD mode = 0;
    if (GetConsoleMode(old.get(), &mode) != 0) progress_clear();
    return writeto(old.get(), fill);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(old.get(), &info) == 0) return GetLastError();
  // The system refuses a read-only file to a writer, but not every file system asks it (wine
  // run as root does not): the old file must stay whole either way.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) return ERROR_ACCESS_DENIED;
  // The file that the open reached, at the end of any chain of links; the links stay.
  std::wstring target(MAX_PATH, L'\0');
  DWORD len = GetFinalPathNameByHandleW(old.get(), target.data(), MAX_PATH, 0);
  if (len >= MAX_PATH) {
    target.resize(len);
    len = GetFinalPathNameByHandleW(old.get(), target.data(), len, 0);
  }
  // A volume without a drive letter has no such path: then the name as given.
  target.resize(len > 0 && len < target.size() ? len : 0);
  return replace(old, target.empty() ? name : target, fill);
}

}  // namespace

bool writefile(const std::string& path, const filler& fill, std::string& reason) {
  const DWORD error = output(path, fill);
  if (error == 0) return true;
  reason = reasontext(static_cast<int>(error));
  return false;
}
