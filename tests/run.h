// Runs the built program as a user would, for the whole-program tests.
#pragma once

#include <string>
#include <vector>

struct outcome {
  int code = -1;  // the exit code, or 128 + the signal that ended the program
  std::string out, err;
};

// Runs ddb with `args`, standard input from /dev/null (so the pause never waits), and
// standard output and error captured. `limitbytes`, when non-zero, caps the address space.
outcome runddb(const std::vector<std::string>& args, long limitbytes = 0);

std::string readfile(const std::string& path);
void writefile(const std::string& path, const std::string& data);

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
