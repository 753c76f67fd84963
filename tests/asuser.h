// Root is bound by no permission bits, so a test of what an ordinary user meets runs that part
// as nobody, in a child process that gives up root for good. The whole-program tests drop in
// the child that runs ddb (run.cpp); the unit tests run a check in a child of their own.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

inline constexpr long nobody = 65534;

// Everything a descriptor gives until its end, or until a read fails.
inline std::string readall(int fd) {
  std::string all;
  char buf[4096];
  ssize_t got;
  while ((got = read(fd, buf, sizeof buf)) > 0)
    all.append(buf, static_cast<std::size_t>(got));
  return all;
}

// In a child process: takes `gid`, with `groups` as its supplementary groups, then `uid`, as
// real, effective and saved ids, so that nothing can take root back. Returns false when the
// system refuses any step.
inline bool becomeuser(long uid, long gid, const std::vector<gid_t>& groups) {
  const auto g = static_cast<gid_t>(gid);
  const auto u = static_cast<uid_t>(uid);
  return setgroups(groups.size(), groups.data()) == 0 && setresgid(g, g, g) == 0 &&
         setresuid(u, u, u) == 0;
}

// When this process is root, hands `path` to nobody, so that its permission bits are the
// owner's for the child of asnobody(); otherwise the caller's files are its own already.
inline bool givetonobody(const std::string& path) {
  return geteuid() != 0 || chown(path.c_str(), nobody, nobody) == 0;
}

// Runs `check` in a forked child, as nobody when this process is root, and hands back the text
// it returns. The child shares the files but not the memory: what it changes in the stores
// stays there, so `check` puts what the caller should see into its text. A child that cannot
// become nobody, or ends without handing back its text, gives a text that says so.
inline std::string asnobody(const std::function<std::string()>& check) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return "no pipe for the child";
  const pid_t pid = fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    close(pipefd[0]);
    const std::string said =
        geteuid() != 0 || becomeuser(nobody, nobody, {}) ? check() : "the child is still root";
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t put = write(pipefd[1], said.data() + at, said.size() - at);
      if (put <= 0) _exit(1);
      at += static_cast<std::size_t>(put);
    }
    _exit(0);
  }
  close(pipefd[1]);
  const std::string said = readall(pipefd[0]);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status) + " after: " + said;
  }
  return said;
}
