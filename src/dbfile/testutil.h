// Helpers shared by the loader's and the writer's tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

// A small database in the canonical form: two rules and two relations of two rows.
inline const std::string example =
    "gp(X,Z)<-p(X,Y),p(Y,Z)\n"
    "q(X)<-v(X,N),N>10\n"
    "\n"
    "p(c1,c2)\n"
    "'x','y'\n"
    "'y','z'\n"
    "\n"
    "v(c1,c2)\n"
    "'x',5\n"
    "'y',20\n"
    "\n";

// Both stores in one line per entry, with every text in brackets so that empty texts and
// blanks show:
//   R [head] <- [item][item]       a used item is marked [item]*
//   T [name] 3x2 |[c1][c2] |[x][y] |[u][v]
// A grid whose size is not rowcount x colcount shows as BADGRID.
inline std::string describe() {
  std::ostringstream d;
  for (int k = 0; k < szcount; ++k) {
    const szabaly& rule = sz[k];
    d << "R [" << rule.head << "] <- ";
    for (int i = 0; i < rule.bodycount; ++i) {
      d << '[' << rule.body[i].text << ']' << (rule.body[i].used ? "*" : "");
    }
    d << '\n';
  }
  for (int k = 0; k < tablcount; ++k) {
    const tablazat& t = mytable[k];
    d << "T [" << t.name << "] " << t.rowcount << 'x' << t.colcount;
    if (t.cell.size() != static_cast<std::size_t>(t.rowcount * t.colcount)) {
      d << " BADGRID\n";
      continue;
    }
    for (std::int64_t r = 0; r < t.rowcount; ++r) {
      d << " |";
      for (std::int64_t col = 0; col < t.colcount; ++col) {
        d << '[' << textof(t.at(r, col)) << ']';
      }
    }
    d << '\n';
  }
  return d.str();
}

inline void fresh() {
  store_clear();
  pool_reset();
}

inline std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writefile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A fresh directory under the system's temporary directory, removed with everything in it.
class scratch {
 public:
  scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    pattern += "/dbfile_test.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;
  ~scratch() {
    if (dir.empty()) return;
    std::error_code ignored;
    // A test may leave the directory read-only.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir, ignored);
  }

  bool ok() const { return !dir.empty(); }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // The names in the directory or in its subdirectory `sub`, sorted, hidden ones included.
  std::vector<std::string> names(const std::string& sub = "") const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(sub.empty() ? dir : path(sub))) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  std::string dir;
};
