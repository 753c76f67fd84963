// Runs the built program as a user would, for the whole-program tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct outcome {
  int code = -1;  // the exit code, or 128 + the signal that ended the program
  std::string out, err;
};

// What the child gets beyond standard input from /dev/null and captured output.
struct limits {
  long addressbytes = 0;  // RLIMIT_AS, when non-zero
  // RLIMIT_FSIZE, when non-zero. SIGXFSZ keeps the action a shell leaves it, the default one
  // that ends the program, so the program must turn the signal into a write error itself.
  long filebytes = 0;
  // SIGALRM ends a program that runs this long, so that a hang fails its test instead of
  // stopping the suite. Far above any run of the tests, sanitizers included.
  unsigned seconds = 300;
  // When `uid` is non-negative (the tests must run as root): the user and group the child
  // drops to before the exec, with `groups` as its supplementary groups (asuser.h).
  long uid = -1, gid = -1;
  std::vector<gid_t> groups;
  // When set (root again): the child runs in a mount namespace of its own, in which the file
  // `bindfrom` is bind-mounted over the file `bindto`.
  std::string bindfrom, bindto;
  // The child's working directory, when not empty.
  std::string dir;
};

// The exit code of a child that could not take the directory, the identity or the mounts
// `limits` asked for.
inline constexpr int nosetup = 125;

// Runs ddb with `args`, standard input from /dev/null (so the pause never waits), and
// standard output and error captured. `limitbytes`, when non-zero, caps the address space.
outcome runddb(const std::vector<std::string>& args, long limitbytes = 0);
outcome runddb(const std::vector<std::string>& args, const limits& caps);

// Starts ddb with `args` on the given standard input, output and error, and returns at once.
// The child starts a session of its own, so that it can take a terminal as its controlling
// one. It still gets the SIGALRM bound of `limits`.
pid_t startddb(const std::vector<std::string>& args, int in, int out, int err);

// Waits at most `ms` milliseconds for the child `pid` to end, without sleeping longer than
// needed. Returns its code as in `outcome`, or -1 when it is still running.
int waitddb(pid_t pid, int ms);

// A descriptor that polls readable once the child `pid` has ended, or -1.
int processfd(pid_t pid);

// Kills a child that a failed test left running, and reaps it.
void killddb(pid_t pid);

std::string readfile(const std::string& path);
void writefile(const std::string& path, const std::string& data);

// The names in a directory, sorted.
std::vector<std::string> listdir(const std::string& path);

// A fresh directory under the system's temporary directory, removed with its contents by
// the destructor.
struct tempdir {
  std::string path;
  tempdir();
  ~tempdir();
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};
