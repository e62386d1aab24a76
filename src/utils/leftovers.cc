/*
 * Walks /proc to find what a killed tool left behind: the anonymous pipes it holds open for
 * reading, and every descendant of this process that still runs. BecomeChildSubreaper keeps
 * orphaned processes under this one, so RunningDescendants reaches them by following parent IDs
 * down from getpid, and ReapEndedChildren collects those that have ended. Each /proc reader works
 * on a best-effort basis: an entry whose file cannot be read or parsed is skipped, not reported as
 * an error.
 */
#include "utils/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

namespace utils {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The whole text must be one number in `base`; empty text, trailing characters or overflow give
// nullopt, so "." or "12a" name no process or descriptor.
std::optional<long> ParseNumber(std::string_view text, int base = 10) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The start of a small file of /proc; empty when it cannot be read.
std::string ReadProcFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "";
  char buf[4096];
  ssize_t n;
  // A single read of at most 4096 bytes, retried only on EINTR; a failed read or an empty file
  // gives "".
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Whether descriptor `fd` of process `pid` was opened for reading only.
bool OpenForReading(const std::string& procDir, std::string_view fd) {
  const std::string info = ReadProcFile(procDir + "/fdinfo/" + std::string(fd));
  const size_t at = info.find("flags:");
  if (at == std::string::npos) return false;
  size_t begin = info.find_first_not_of(" \t", at + 6);
  const size_t end = info.find('\n', begin);
  if (begin == std::string::npos) return false;
  // fdinfo prints the flags in octal, as in "flags:\t0100000": masked with O_ACCMODE that is 0,
  // O_RDONLY, while a write end such as 01 is rejected.
  const auto flags = ParseNumber(std::string_view(info).substr(begin, end - begin), 8);
  return flags && (*flags & O_ACCMODE) == O_RDONLY;
}

// The fields of one /proc/PID/stat line; a state of 'Z' marks a zombie.
struct ProcessInfo {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string name;
};

// /proc/PID/stat: "PID (NAME) STATE PPID ...", where NAME may hold blanks
// and parentheses.
std::optional<ProcessInfo> ReadStat(std::string_view pid) {
  const std::string stat = ReadProcFile("/proc/" + std::string(pid) + "/stat");
  const size_t open = stat.find('(');
  // The last ')' ends the name, so "7 (a) b) S 1" gives the name "a) b"; the state sits at close+2
  // and the PPID starts at close+4.
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat.size()) {
    return std::nullopt;
  }
  const size_t ppidBegin = close + 4;
  const size_t ppidEnd = stat.find(' ', ppidBegin);
  const auto ppid = ParseNumber(std::string_view(stat).substr(ppidBegin, ppidEnd - ppidBegin));
  const auto self = ParseNumber(pid);
  if (!ppid || !self) return std::nullopt;
  std::string name = stat.substr(open + 1, close - open - 1);
  // A process names itself: no control characters into a report.
  std::replace_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; },
                  '?');
  return ProcessInfo{static_cast<pid_t>(*self), static_cast<pid_t>(*ppid), stat[close + 2], std::move(name)};
}

}  // namespace

// Orphaned descendants are reparented to this process rather than to init, so waitpid(-1) and the
// parent-ID walk still reach them.
void BecomeChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

std::vector<UniqueFd> OpenPipeReadEnds(pid_t pid, size_t limit) {
  std::vector<UniqueFd> kept;
  const std::string procDir = "/proc/" + std::to_string(pid);
  Dir dir(::opendir((procDir + "/fd").c_str()));
  if (!dir) return kept;
  // Only kept readers count toward `limit`; skipped entries do not, and a limit of 0 gives an
  // empty result.
  while (kept.size() < limit) {
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string_view fd = entry->d_name;
    if (!ParseNumber(fd)) continue;
    // O_PATH runs no driver code: the descriptor may stand for another file
    // by now, and only a pipe is opened for reading.
    UniqueFd path(::open((procDir + "/fd/" + std::string(fd)).c_str(), O_PATH | O_CLOEXEC));
    if (path.get() < 0) continue;
    struct stat st {};
    if (::fstat(path.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    // An anonymous pipe, not a named FIFO that someone else may hold.
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    char link[64];
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
    if (n <= 0 || !std::string_view(link, static_cast<size_t>(n)).starts_with("pipe:")) continue;
    // Write ends are left out; only a descriptor the target reads from is reopened.
    if (!OpenForReading(procDir, fd)) continue;
    // Opening /proc/self/fd/N of a pipe gives a new descriptor on that same pipe; O_NONBLOCK means
    // that draining it never blocks.
    UniqueFd reader(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (reader.get() >= 0) kept.push_back(std::move(reader));
  }
  return kept;
}

bool ReapEndedChildren() {
  for (;;) {
    int status = 0;
    // A positive result reaped one child, so the loop tries again; 0 means children remain but
    // none has ended; ECHILD means none are left.
    const pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

std::vector<std::string> RunningDescendants(size_t limit) {
  std::multimap<pid_t, ProcessInfo> byParent;
  Dir proc(::opendir("/proc"));
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc.get())) {
    if (!ParseNumber(entry->d_name)) continue;
    if (auto info = ReadStat(entry->d_name)) byParent.emplace(info->ppid, std::move(*info));
  }
  std::map<pid_t, std::string> running;
  // This process starts out as seen, so a listing that names it below a descendant does not
  // restart the walk.
  std::set<pid_t> seen = {::getpid()};
  std::vector<pid_t> todo = {::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    const auto [first, last] = byParent.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      // The listing is no snapshot: a reused ID must not make a loop.
      if (!seen.insert(it->second.pid).second) continue;
      todo.push_back(it->second.pid);
      // Zombies are still walked through, so their children are found, but they are not listed as
      // running.
      if (it->second.state != 'Z') running.emplace(it->second.pid, it->second.name);
    }
  }
  std::vector<std::string> listed;
  // `running` is ordered by PID; with a limit of 2 and five running, the result is two "PID NAME"
  // entries, then "and 3 more".
  for (const auto& [pid, name] : running) {
    if (listed.size() == limit) {
      listed.push_back("and " + std::to_string(running.size() - limit) + " more");
      break;
    }
    listed.push_back(std::to_string(pid) + " " + name);
  }
  return listed;
}

}  // namespace utils
