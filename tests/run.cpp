/*
 * Starts ddb as a child process in two ways and reduces its end to one number. runddb does the
 * whole round: it sends the child's output to files in a temporary directory, blocks until the
 * child ends and reads them back. startddb returns while the child runs on the caller's
 * descriptors, and waitddb or killddb must later reap it. Both build the argument vector before
 * fork and set the alarm just before the exec.
 */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "asuser.h"

namespace {

const unsigned defaultseconds = limits{}.seconds;

// The program's argv, built before fork: a child should not allocate.
class command {
 public:
  explicit command(const std::vector<std::string>& args) : words(args) {
    words.insert(words.begin(), DDB_PATH);
    // Pointers are taken only after the insert, which shifts the strings and can move their
    // characters.
    for (std::string& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
  }

  // In the child: the SIGALRM bound survives the exec.
  [[noreturn]] void exec(unsigned seconds) {
    alarm(seconds);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }

 private:
  std::vector<std::string> words;
  std::vector<char*> argv;
};

// Exit code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int codeof(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

outcome runddb(const std::vector<std::string>& args, long limitbytes) {
  limits caps;
  caps.addressbytes = limitbytes;
  return runddb(args, caps);
}

outcome runddb(const std::vector<std::string>& args, const limits& caps) {
  tempdir capture;
  const std::string outpath = capture / "stdout", errpath = capture / "stderr";
  command ddb(args);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The capture files are already open, so neither the new directory nor the later change of
    // user affects opening them.
    if (!caps.dir.empty() && chdir(caps.dir.c_str()) != 0) _exit(nosetup);
    if (caps.addressbytes > 0) {
      const rlimit limit{static_cast<rlim_t>(caps.addressbytes),
                         static_cast<rlim_t>(caps.addressbytes)};
      setrlimit(RLIMIT_AS, &limit);
    }
    // This cap also covers the captured output, which goes to regular files.
    if (caps.filebytes > 0) {
      const rlimit limit{static_cast<rlim_t>(caps.filebytes), static_cast<rlim_t>(caps.filebytes)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!caps.bindto.empty()) {
      // Private first, so that the bind mount stays inside this namespace.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(caps.bindfrom.c_str(), caps.bindto.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        _exit(nosetup);
      }
    }
    // Comes after the mounts, which need the privileges given up here.
    if (caps.uid >= 0 && !becomeuser(caps.uid, caps.gid, caps.groups)) _exit(nosetup);
    ddb.exec(caps.seconds);
  }
  int status = 0;
  // No timeout here: a hung child is ended by its alarm.
  waitpid(pid, &status, 0);
  outcome o;
  o.code = codeof(status);
  o.out = readfile(outpath);
  o.err = readfile(errpath);
  return o;
}

pid_t startddb(const std::vector<std::string>& args, int in, int out, int err) {
  command ddb(args);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only a session leader without a controlling terminal can acquire one through TIOCSCTTY
    // below.
    setsid();
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    if (isatty(0)) ioctl(0, TIOCSCTTY, 0);  // as a login would: the terminal becomes its own
    ddb.exec(defaultseconds);
  }
  return pid;
}

int processfd(pid_t pid) {
  // Through syscall: this glibc declares pidfd_open without C linkage for C++.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// On -1 the child is not reaped, so `pid` stays valid for another wait or for killddb; once a code
// is returned, it must not be used again.
int waitddb(pid_t pid, int ms) {
  int status = 0;
  const int fd = processfd(pid);
  if (fd < 0) throw std::runtime_error("pidfd_open failed");
  pollfd p{fd, POLLIN, 0};
  const int ready = poll(&p, 1, ms);
  close(fd);
  if (ready <= 0) return -1;
  if (waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid failed");
  return codeof(status);
}

void killddb(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readfile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

std::vector<std::string> listdir(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order.
  std::sort(names.begin(), names.end());
  return names;
}

tempdir::tempdir() {
  // mkdtemp writes the unique name over the X's in this string.
  std::string pattern = (std::filesystem::temp_directory_path() / "ddbtest.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

tempdir::~tempdir() {
  std::error_code ignored;
  // Without owner permissions, which a test may have removed, the directory's entries could not be
  // deleted. The error_code overloads keep filesystem errors from throwing out of the destructor.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}
