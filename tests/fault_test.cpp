// Failures from outside the program: an output that cannot be written, a kill in the middle
// of writing, memory running out; and inputs at the edges of the format's sizes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "asuser.h"
#include "run.h"

namespace {

const std::string badoutput = "Nem siker\xFClt ki\xEDrni a kimeneti f\xE1jlt: ";
const std::string nomemory = "Nincs el\xE9g mem\xF3ria a ki\xE9rt\xE9kel\xE9shez.\n";

// One relation of `rows` rows of one cell each, about `width` bytes a row, already in order.
std::string bigrelation(int rows, int width) {
  std::string db = "\nbig(c)\n";
  db.reserve(static_cast<std::size_t>(rows) * (width + 1) + 16);
  char key[16];
  for (int row = 0; row < rows; ++row) {
    std::snprintf(key, sizeof key, "k%08d", row);
    db += key;
    db.append(static_cast<std::size_t>(width) - 9, static_cast<char>('a' + row % 26));
    db += '\n';
  }
  db += '\n';
  return db;
}

// Past the file size limit the write fails half way through, with SIGXFSZ left at the default
// action that a shell gives the program, which would end it. The writer's other failures, and
// their reasons, are dbfile's unit tests.
TEST(fault, WritePastTheFileSizeLimitKeepsTheOldFileAndLeavesNoTemporary) {
  tempdir tmp;
  const std::string input = tmp / "in.db", dir = tmp / "out", output = dir + "/out.db";
  writefile(input, bigrelation(1000, 20));  // over 4 KiB of output
  std::filesystem::create_directory(dir);
  writefile(output, "precious\n");
  limits caps;
  caps.filebytes = 4096;
  const outcome o = runddb({input, output}, caps);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, badoutput + output + ": File too large\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readfile(output), "precious\n");
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"out.db"});
}

// The program runs as the user a fault shows for: a root test process runs it as nobody, as
// root is bound by no permission bits; anyone else runs it as themselves.
limits unprivileged(std::vector<gid_t> groups = {}) {
  limits caps;
  if (geteuid() == 0) {
    caps.uid = caps.gid = nobody;
    caps.groups = std::move(groups);
  }
  return caps;
}

// A directory of the user that unprivileged() runs as, inside `tmp`.
std::string ownersdir(const tempdir& tmp, const std::string& name) {
  const std::string dir = tmp / name;
  std::filesystem::create_directory(dir);
  return givetonobody(dir) ? dir : "";
}

// The input that each of the runs below writes out, readable by everyone, in `tmp`, which
// becomes searchable.
std::string smallinput(const tempdir& tmp) {
  chmod(tmp.path.c_str(), 0755);
  const std::string in = tmp / "in.db";
  writefile(in, "p(X)<-q(X)\n\nq(a)\n'x'\n\n");
  chmod(in.c_str(), 0644);
  return in;
}
const std::string smallout = "p(X)<-q(X)\n\nq(a)\n'x'\n\np(X)\n'x'\n\n";

struct stat statof(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// A directory that refuses the temporary is no reason to write in place: the old file stays.
TEST(fault, ReadOnlyDirectoryKeepsTheOldFile) {
  tempdir tmp;
  const std::string in = smallinput(tmp), dir = ownersdir(tmp, "ro"), output = dir + "/out.db";
  ASSERT_FALSE(dir.empty());
  writefile(output, "precious\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(output.c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  const outcome o = runddb({in, output}, unprivileged());
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, badoutput + output + ": Permission denied\n");
  EXPECT_EQ(readfile(output), "precious\n");
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"out.db"});
}

// The changes to a directory's entries, as they happen.
class watcher {
 public:
  explicit watcher(const std::string& dir) : fd(inotify_init1(IN_CLOEXEC)) {
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(),
                                    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify failed");
    }
  }
  ~watcher() { close(fd); }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  struct event {
    std::uint32_t mask = 0;
    std::string name;
  };

  // Waits until `done(event)` holds for an event, or the child `pid` ends, or `ms` pass.
  // Returns true only in the first case.
  bool until(pid_t pid, int ms, const std::function<bool(const event&)>& done) {
    const int child = processfd(pid);
    if (child < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool found = false;
    while (!found) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p[2] = {{fd, POLLIN, 0}, {child, POLLIN, 0}};
      if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) break;
      if (p[0].revents & POLLIN) {
        alignas(inotify_event) char buf[64 * 1024];
        const ssize_t got = read(fd, buf, sizeof buf);
        for (ssize_t at = 0; at < got && !found;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          found = done(event{e->mask, e->len > 0 ? std::string(e->name) : std::string()});
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
      } else if (p[1].revents & POLLIN) {
        break;  // the child ended first
      }
    }
    close(child);
    return found;
  }

 private:
  int fd;
};

TEST(fault, KillWhileWritingLeavesTheOldOrTheNewOutputWhole) {
  tempdir tmp;
  const std::string input = tmp / "in.db", dir = tmp / "out", output = dir + "/out.db";
  std::filesystem::create_directory(dir);
  writefile(input, bigrelation(320000, 64));  // about 20 MB in and out
  const outcome whole = runddb({input, output});
  ASSERT_EQ(whole.code, 0) << whole.err;
  const std::string fresh = readfile(output);
  ASSERT_GT(fresh.size(), 20000000u);
  const std::string old = "old(c)\n" + std::string(1 << 20, 'o') + "\n\n";

  auto istemp = [](const std::string& name) { return name.starts_with(".out.db."); };
  auto sizeat = [&](const std::string& name) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dir + "/" + name, ec);
    return ec ? 0 : size;
  };
  // Each moment is an event after which the kill is sent. A writer that wrote into the
  // output itself would show up at the moments that watch for growth: the output would be cut.
  struct Moment {
    std::string label;
    std::function<bool(const watcher::event&)> reached;  // null: at once
    bool renamed = false;                                // the new output is in place by then
  };
  const Moment moments[] = {
      {"at once", nullptr},
      {"when the temporary appears",
       [&](const watcher::event& e) { return (e.mask & IN_CREATE) && istemp(e.name); }},
      {"after a third is written",
       [&](const watcher::event& e) {
         return (e.mask & IN_MODIFY) && sizeat(e.name) > fresh.size() / 3;
       }},
      {"after two thirds are written",
       [&](const watcher::event& e) {
         return (e.mask & IN_MODIFY) && sizeat(e.name) > fresh.size() / 3 * 2;
       }},
      {"when the temporary is closed",
       [&](const watcher::event& e) { return (e.mask & IN_CLOSE_WRITE) && istemp(e.name); }},
      {"after the rename",
       [&](const watcher::event& e) { return (e.mask & IN_MOVED_TO) && e.name == "out.db"; }, true},
  };
  // Standard input too: on a terminal, a run that ended before its kill would wait for a key
  // and be killed with the terminal raw.
  const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (const Moment& m : moments) {
    for (const std::string& name : listdir(dir))
      std::filesystem::remove(dir + "/" + name);  // a temporary of the kill before, too
    writefile(output, old);
    watcher watch(dir);
    const pid_t pid = startddb({input, output}, quiet, quiet, quiet);
    bool reached = true;
    if (m.reached) reached = watch.until(pid, 120000, m.reached);
    kill(pid, SIGKILL);
    const int code = waitddb(pid, 120000);
    EXPECT_TRUE(reached) << m.label << ": the moment never came (exit " << code << ")";
    const std::string now = readfile(output);
    EXPECT_TRUE(now == old || now == fresh)
        << m.label << ": the output is neither whole file but " << now.size() << " bytes";
    if (m.renamed) {
      EXPECT_TRUE(now == fresh) << m.label << ": the old output is still there";
    }
  }
  close(quiet);
}

TEST(fault, JoinTooLargeForMemoryGivesTheMessage) {
#ifdef DDB_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
  tempdir tmp;
  std::string rows;
  for (int row = 0; row < 20000; ++row)
    rows += "v" + std::to_string(row) + "\n";
  // No shared variable: 4 * 10^8 rows of two cells, 3.2 GB of handles alone.
  writefile(tmp / "join.db", "x(A,B)<-p(A),p(B)\n\np(a)\n" + rows);
  writefile(tmp / "plain.db", "\np(a)\n" + rows);
  const long limit = 256L << 20;

  // The same relation without the rule fits, so the limit lets the program load and start.
  const outcome plain = runddb({tmp / "plain.db", tmp / "plain.out"}, limit);
  ASSERT_EQ(plain.code, 0) << plain.err;

  writefile(tmp / "out.db", "precious\n");
  const outcome o = runddb({tmp / "join.db", tmp / "out.db"}, limit);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, nomemory);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(readfile(tmp / "out.db"), "precious\n");
  EXPECT_EQ(listdir(tmp.path),
            (std::vector<std::string>{"join.db", "out.db", "plain.db", "plain.out"}));
}

TEST(fault, AnOutputThatMayNotBeOpenedForWritingIsKept) {
  tempdir tmp;
  const std::string in = smallinput(tmp), dir = ownersdir(tmp, "mine");
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string label, output, kept;  // `kept` must still hold the old text
  };
  std::vector<Case> cases;
  const std::string readonly = dir + "/readonly.db";
  writefile(readonly, "precious\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(readonly.c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chmod(readonly.c_str(), 0444), 0);
  cases.push_back({"a read-only file", readonly, readonly});
  // A link that another user left in a sticky directory is not followed by the kernel when
  // fs.protected_symlinks is on; nor may ddb follow it then.
  if (geteuid() == 0 && readfile("/proc/sys/fs/protected_symlinks") == "1\n") {
    const std::string sticky = tmp / "sticky", target = dir + "/target.db";
    std::filesystem::create_directory(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    writefile(target, "precious\n");
    ASSERT_EQ(chown(target.c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink(target.c_str(), (sticky + "/link.db").c_str()), 0);
    ASSERT_EQ(lchown((sticky + "/link.db").c_str(), 12345, 12345), 0);
    cases.push_back({"another user's link in a sticky directory", sticky + "/link.db", target});
  }
  for (const Case& c : cases) {
    const outcome o = runddb({in, c.output}, unprivileged());
    EXPECT_EQ(o.code, 1) << c.label;
    EXPECT_EQ(o.err, badoutput + c.output + ": Permission denied\n") << c.label;
    EXPECT_EQ(readfile(c.kept), "precious\n") << c.label;
  }
  EXPECT_EQ(statof(readonly).st_mode, S_IFREG | 0444);
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"readonly.db"});
}

TEST(fault, AReplacedOutputKeepsItsGroupWhenItsOwnerCannotBeKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a file of another user: run as root";
  tempdir tmp;
  const std::string in = smallinput(tmp), dir = tmp / "shared", output = dir + "/out.db";
  const gid_t users = 100;  // the runner is in this group, as nobody's files' group is not
  std::filesystem::create_directory(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  writefile(output, "old\n");
  ASSERT_EQ(chown(output.c_str(), 0, users), 0);
  ASSERT_EQ(chmod(output.c_str(), 0664), 0);
  const outcome o = runddb({in, output}, unprivileged({users}));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(readfile(output), smallout);
  const struct stat st = statof(output);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(nobody));
  EXPECT_EQ(st.st_gid, users);
  EXPECT_EQ(st.st_mode, S_IFREG | 0664);
  EXPECT_EQ(listdir(dir), std::vector<std::string>{"out.db"});
}

TEST(fault, AnOutputThatCannotBeRenamedOverIsWrittenInPlace) {
  tempdir tmp;
  const std::string in = smallinput(tmp);
  struct Case {
    std::string label, output;
    limits caps;
    std::string written;  // the file that must hold the output afterwards
    bool inplace;         // and it is the same file; or else it was replaced whole
  };
  std::vector<Case> cases;
  {
    // The temporary's name is longer than the output's, past the longest path there is.
    std::string dir = ownersdir(tmp, "long");
    ASSERT_FALSE(dir.empty());
    const std::size_t want = 4090, name = std::string("/out.db").size();
    while (dir.size() + 1 + 250 + name < want)
      dir += "/" + std::string(250, 'd');
    dir += "/" + std::string(want - dir.size() - 1 - name, 'e');
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    const std::string output = dir + "/out.db";
    ASSERT_EQ(output.size(), want);
    writefile(output, "old\n");
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    // The temporary is made relative to the directory, so the name's length does not matter.
    cases.push_back({"a path of 4,090 bytes", output, unprivileged(), output, false});
  }
  if (geteuid() == 0) {
    const std::string sticky = tmp / "sticky", output = sticky + "/theirs.db";
    std::filesystem::create_directory(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    writefile(output, "old\n");
    ASSERT_EQ(chmod(output.c_str(), 0666), 0);
    cases.push_back(
        {"another user's file in a sticky directory", output, unprivileged(), output, true});

    const std::string mounted = tmp / "mounted.db", over = tmp / "over.db";
    writefile(mounted, "old\n");
    writefile(over, "old\n");
    limits caps;
    caps.bindfrom = mounted;
    caps.bindto = over;
    cases.push_back({"a bind-mounted file", over, caps, mounted, true});
  }
  for (const Case& c : cases) {
    const ino_t inode = statof(c.written).st_ino;
    const std::string dir = std::filesystem::path(c.written).parent_path();
    const std::vector<std::string> before = listdir(dir);
    const outcome o = runddb({in, c.output}, c.caps);
    if (o.code == nosetup) {
      std::printf("%s: skipped, no mount namespace here\n", c.label.c_str());
      continue;
    }
    EXPECT_EQ(o.code, 0) << c.label << ": " << o.err;
    EXPECT_EQ(readfile(c.written), smallout) << c.label;
    EXPECT_EQ(statof(c.written).st_ino == inode, c.inplace) << c.label;
    EXPECT_EQ(listdir(dir), before) << c.label;
  }
  if (geteuid() == 0) {
    EXPECT_EQ(statof(tmp / "sticky/theirs.db").st_uid, 0u);  // still theirs
  }
}

// A run on a 20 MB database, killed once its temporary is a third written.
TEST(fault, SignalWhileWritingRemovesTheTemporaryFirst) {
  tempdir tmp;
  const std::string input = tmp / "in.db", dir = tmp / "out", output = dir + "/out.db";
  std::filesystem::create_directory(dir);
  writefile(input, bigrelation(320000, 64));
  const std::size_t size = 320000u * 65;
  // SIGQUIT's default action dumps core, into the working directory.
  struct rlimit savedcore {};
  getrlimit(RLIMIT_CORE, &savedcore);
  const struct rlimit nocore = {0, savedcore.rlim_max};
  setrlimit(RLIMIT_CORE, &nocore);
  const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    writefile(output, "old\n");
    watcher watch(dir);
    const pid_t pid = startddb({input, output}, quiet, quiet, quiet);
    const bool reached = watch.until(pid, 120000, [&](const watcher::event& e) {
      std::error_code ec;
      return (e.mask & IN_MODIFY) && e.name != "out.db" &&
             std::filesystem::file_size(dir + "/" + e.name, ec) > size / 3;
    });
    kill(pid, sig);
    const int code = waitddb(pid, 120000);
    EXPECT_TRUE(reached) << strsignal(sig) << ": the write never started";
    EXPECT_EQ(code, 128 + sig) << strsignal(sig);
    EXPECT_EQ(readfile(output), "old\n") << strsignal(sig);
    EXPECT_EQ(listdir(dir), std::vector<std::string>{"out.db"}) << strsignal(sig);
  }
  close(quiet);
  setrlimit(RLIMIT_CORE, &savedcore);
}

// Other names of standard output, whatever it is, reach it through the open descriptor:
// appended to a file opened for appending, which stays the same file, and into a pipe.
TEST(fault, OtherNamesOfStandardOutputAreWrittenThroughIt) {
  tempdir tmp;
  const std::string in = smallinput(tmp), log = tmp / "log", errors = tmp / "err";
  const int quiet = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(quiet, 0);
  for (const std::string name :
       {"/proc/thread-self/fd/1", "/dev/fd/../fd/1", "/dev//fd/1", "/proc/self/task/../fd/1"}) {
    writefile(log, "before\n");
    const ino_t inode = statof(log).st_ino;
    const int appending = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(appending, 0);
    ASSERT_GE(err, 0);
    int code = waitddb(startddb({in, name}, quiet, appending, err), 120000);
    close(appending);
    EXPECT_EQ(code, 0) << name << ": " << readfile(errors);
    EXPECT_EQ(readfile(log), "before\n" + smallout) << name;
    EXPECT_EQ(statof(log).st_ino, inode) << name;

    int pipefd[2];
    ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
    code = waitddb(startddb({in, name}, quiet, pipefd[1], err), 120000);
    close(pipefd[1]);
    close(err);
    const std::string piped = readall(pipefd[0]);
    close(pipefd[0]);
    EXPECT_EQ(code, 0) << name << ", a pipe: " << readfile(errors);
    EXPECT_EQ(piped, smallout) << name << ", a pipe";
  }
  close(quiet);
  EXPECT_EQ(listdir(tmp.path), (std::vector<std::string>{"err", "in.db", "log"}));
}

TEST(fault, TextsJustOverHalfAPieceTakeTheMemoryTheyNeed) {
#ifdef DDB_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
#endif
  // 100 distinct texts of 524,300 bytes, 52 MB, each just too long to share 1 MiB with
  // another. Where each took 1 MiB to itself they needed 100 MiB, past the limit.
  tempdir tmp;
  std::string db = "\np(a)\n";
  for (int row = 0; row < 100; ++row) {
    std::string cell = std::to_string(1000 + row);
    cell.resize(524300, 'y');
    db += cell + "\n";
  }
  db += "\n";
  writefile(tmp / "in.db", db);
  // Every thread reserves 8 MiB of address space for its stack, which the limit counts as well:
  // on 15 threads the load's helpers took the run's address space from 76 MB to 175 MB.
  ASSERT_EQ(setenv("DDB_THREADS", "2", 1), 0);
  const outcome o = runddb({tmp / "in.db", tmp / "out.db"}, 88L << 20);
  unsetenv("DDB_THREADS");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(readfile(tmp / "out.db") == db) << "the output is not the input";
}

// Inputs too large to keep as golden cases, at the sizes where the reader, the text pool and
// the tables change how they work.
TEST(fault, InputAtTheEdgesOfTheFormat) {
  struct Case {
    std::string label, in, want;
  };
  std::vector<Case> cases;
  {
    // Longer than a chunk of the reader and a piece of the text pool.
    const std::string cell(10 << 20, 'x');
    cases.push_back({"a 10 MB cell", "\np(a)\ny\n" + cell + "\n\n", "\np(a)\n" + cell + "\ny\n\n"});
    const std::string head(10 << 20, 'h');
    cases.push_back({"a 10 MB rule head", head, head + "<-\n\n" + head + "()\n\n\n"});
  }
  {
    // Rows that differ only in their last of 10,000 cells; the first copy of a repeated row
    // goes. The rule selects the 10,000 columns under new names and keeps the last.
    std::string header, vars, row;
    for (int col = 0; col < 10000; ++col) {
      const std::string sep = col > 0 ? "," : "";
      header += sep + "c" + std::to_string(col);
      vars += sep + "C" + std::to_string(col);
      if (col < 9999) row += "v" + std::to_string(col) + ",";
    }
    const std::string rule = "q(C9999)<-p(" + vars + ")\n\n";
    const std::string block = "p(" + header + ")\n";
    cases.push_back({"10,000 columns", rule + block + row + "b\n" + row + "a\n" + row + "b\n\n",
                     rule + block + row + "a\n" + row + "b\n\nq(C9999)\na\nb\n\n"});
  }
  {
    std::string blocks;
    for (int k = 0; k < 10000; ++k)
      blocks += "r" + std::to_string(k) + "(a)\nx" + std::to_string(k) + "\n\n";
    const std::string rule = "z(A)<-r9999(A)\n\n";
    cases.push_back({"10,000 relations", rule + blocks, rule + blocks + "z(A)\nx9999\n\n"});
  }

  tempdir tmp;
  for (const Case& c : cases) {
    writefile(tmp / "in.db", c.in);
    const outcome o = runddb({tmp / "in.db", tmp / "out.db"});
    EXPECT_EQ(o.code, 0) << c.label << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.label;
    const std::string got = readfile(tmp / "out.db");
    if (got.size() > 4096 || c.want.size() > 4096) {
      EXPECT_TRUE(got == c.want) << c.label << ": " << got.size() << " bytes, want "
                                 << c.want.size();
    } else {
      EXPECT_EQ(got, c.want) << c.label;
    }
  }
}

}  // namespace
