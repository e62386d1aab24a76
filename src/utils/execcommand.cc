#include "utils/execcommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "utils/leftovers.h"
#include "utils/unique_fd.h"

extern char** environ;

namespace utils {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How often the runner looks for the tool's end while its output stays open.
// After end of file the tool is normally exiting, so it looks sooner first.
constexpr platform::Duration kReapTick = std::chrono::milliseconds(20);
constexpr platform::Duration kFirstReapTick = std::chrono::microseconds(200);
constexpr size_t kReadChunk = size_t{16} * 1024;
constexpr int kChunksPerWake = 64;
// At most so many of a killed tool's pipes are kept open, and so many of the
// processes it left are named.
constexpr size_t kMaxKeptPipes = 64;
constexpr size_t kMaxListedLeftovers = 10;
// Without /proc the descriptors are looked for up to this number at most.
constexpr rlim_t kMaxDescriptors = rlim_t{1} << 20;
// Keeps the deadline arithmetic of the steady clock clear of overflow.
constexpr platform::Duration kLongestLimit = std::chrono::hours(24 * 365 * 100);

// Keeps our descriptors off 0-2: when the watcher runs with a standard
// descriptor closed, the child's dup2 onto 0-2 would otherwise clobber one
// of them before it is used.
platform::Result<UniqueFd> AboveStdio(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return std::unexpected(platform::Error::FromErrno(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

platform::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(platform::Error::FromErrno(errno));
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // Non-blocking, so that a read never waits past the deadline.
  if (::fcntl(r.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(platform::Error::FromErrno(errno));
  auto read_end = AboveStdio(std::move(r));
  if (!read_end) return std::unexpected(read_end.error());
  auto write_end = AboveStdio(std::move(w));
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{std::move(*read_end), std::move(*write_end)};
}

platform::Result<UniqueFd> OpenDevNull() {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(platform::Error::FromErrno(errno));
  return AboveStdio(std::move(fd));
}

// The watcher's environment with LC_ALL=C in place of any LC_ALL, without
// LANGUAGE and without SENTRY_DSN: the backends read words of the tools'
// output ("Candidate:", "Available Packages") that a translated tool would
// not print, dnf translates from LANGUAGE alone, and the reporting key is
// no business of a maintainer script.
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LC_ALL=") || text.starts_with("LANGUAGE=") || text.starts_with("SENTRY_DSN=")) continue;
    env.emplace_back(text);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The directories of PATH, or the C library's default path when PATH is unset.
std::string SearchPath() {
  if (const char* path = ::getenv("PATH")) return path;
  const size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string path(size, '\0');
  if (size == 0 || ::confstr(_CS_PATH, path.data(), size) == 0) return "/bin:/usr/bin";
  path.resize(size - 1);
  return path;
}

// Finds the program as execvp would, but takes a match only in an absolute
// directory: an empty or relative entry names the working directory, where
// anyone may have left a program of that name.
platform::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  int failure = ENOENT;
  if (name.empty()) return std::unexpected(platform::Error::FromErrno(failure));
  const std::string path = SearchPath();
  for (size_t begin = 0; begin <= path.size();) {
    const size_t end = std::min(path.find(':', begin), path.size());
    const std::string entry = path.substr(begin, end - begin);
    begin = end + 1;
    const std::string candidate = (entry.empty() ? "." : entry) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::eaccess(candidate.c_str(), X_OK) != 0) {
      failure = EACCES;
      continue;
    }
    if (entry.empty() || entry.front() != '/') {
      return std::unexpected(
          platform::Errorf("%q found through the relative PATH entry %q", {candidate, entry}));
    }
    return candidate;
  }
  return std::unexpected(platform::Error::FromErrno(failure));
}

// Marks every descriptor from 3 up close-on-exec, so that the tool gets only
// its standard three: whatever the watcher's caller left open, or a library
// opened without the flag, stays out of the tools and their maintainer
// scripts. Without /proc, every number below the descriptor limit is tried.
void KeepDescriptorsFromTools() {
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      int fd = -1;
      const std::string_view name = entry->d_name;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (ec == std::errc() && end == name.data() + name.size() && fd > STDERR_FILENO && fd != ::dirfd(dir)) mark(fd);
    }
    ::closedir(dir);
    return;
  }
  rlimit limit{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, kMaxDescriptors) : 1024;
  for (rlim_t fd = STDERR_FILENO + 1; fd < top; ++fd) mark(static_cast<int>(fd));
}

// Starts the tool with stdin from `devnull` and stdout and stderr on `out`,
// in a process group of its own and with an empty signal mask. Gives the
// errno of a failed start.
platform::Result<pid_t> Spawn(const std::string& name, const std::vector<std::string>& args, int devnull, int out) {
  auto program = LookPath(name);
  if (!program) return std::unexpected(program.error());
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(name);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = NullTerminated(argv_text);
  std::vector<std::string> env_text = ToolEnvironment();
  std::vector<char*> envp = NullTerminated(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(platform::Error::FromErrno(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(platform::Error::FromErrno(rc));
  }
  // A hang-up or Ctrl-C meant for the watcher, which holds them during an
  // install, must not reach the tool through a shared process group either.
  // Of the dispositions only these go back to default: a SIG_IGN of HUP,
  // INT or QUIT (nohup) is meant for the tool as well.
  sigset_t reset;
  sigset_t none;
  sigemptyset(&reset);
  sigaddset(&reset, SIGPIPE);
  sigaddset(&reset, SIGXFSZ);
  sigaddset(&reset, SIGCHLD);
  sigemptyset(&none);
  int rc = posix_spawn_file_actions_adddup2(&actions, devnull, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &reset);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP));
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(platform::Error::FromErrno(rc));
  return pid;
}

// The signal's description in lower case, e.g. "killed".
std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// The started tool, until it has been reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}

  bool reaped() const { return reaped_; }

  // Reaps the tool if it has ended; true once reaped.
  bool TryReap() { return Wait(WNOHANG); }

  pid_t pid() const { return pid_; }

  void KillAndReap() {
    ::kill(pid_, SIGKILL);
    Wait(0);
  }

  // How the tool ended; only meaningful once reaped.
  platform::Error Outcome() const {
    if (wait_error_) return wait_error_;
    if (WIFEXITED(status_)) {
      const int code = WEXITSTATUS(status_);
      return code == 0 ? platform::Error() : platform::Errorf("exit status %d", {code});
    }
    if (WIFSIGNALED(status_)) {
      return platform::Errorf(WCOREDUMP(status_) ? "signal: %s (core dumped)" : "signal: %s",
                              {SignalName(WTERMSIG(status_))});
    }
    return platform::Errorf("unexpected wait status %d", {status_});
  }

 private:
  bool Wait(int options) {
    if (reaped_) return true;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status_, options);
      if (r == pid_) break;
      if (r == 0) return false;
      if (errno == EINTR) continue;
      // ECHILD, for instance when SIGCHLD is ignored: the status is lost.
      wait_error_ = platform::Errorf("wait: %v", {platform::Error::FromErrno(errno)});
      break;
    }
    reaped_ = true;
    return true;
  }

  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  platform::Error wait_error_;
};

int PollMillis(SteadyTime now, SteadyTime until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads what the pipe holds, a bounded amount at a time so the deadline
// stays in view, into `output` (nowhere when null). False once the pipe is
// at end of file (or broken); true while more may come.
bool ReadAvailable(int fd, KeptOutput* output) {
  char buf[kReadChunk];
  for (int i = 0; i < kChunksPerWake; ++i) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (output != nullptr) output->Append(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EAGAIN) return true;
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads the tool's output until end of file or the deadline, or until the
// tool has ended while a process it started keeps the output open. Gives
// whether the output reached end of file.
bool PumpOutput(int fd, KeptOutput& output, Child& child, SteadyTime deadline) {
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (child.TryReap() || now >= deadline) return false;
    pollfd pfd{fd, POLLIN, 0};
    // Woken every tick to look for the tool's end.
    const int ready = ::poll(&pfd, 1, PollMillis(now, std::min(deadline, now + kReapTick)));
    if (ready < 0 && errno != EINTR) return true;
    // POLLHUP can come with the last bytes: read until end of file.
    if (ready > 0 && !ReadAvailable(fd, &output)) return true;
  }
}

// After end of file: reaps the tool, which is normally exiting then, so it
// looks soon at first and less often later. False at the deadline.
bool ReapBy(Child& child, SteadyTime deadline) {
  platform::Duration tick = kFirstReapTick;
  while (!child.TryReap()) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_until(std::min(deadline, now + tick));
    tick = std::min(tick * 2, kReapTick);
  }
  return true;
}

// After the tool's own end: reads what is left until end of file, for at
// most `grace`. Whoever still holds the pipe then gets no longer: those
// processes are not ours to wait for.
void DrainWithGrace(int fd, KeptOutput& output, platform::Duration grace) {
  const SteadyTime end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= end) return;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, PollMillis(now, end));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && !ReadAvailable(fd, &output)) return;
  }
}

// After the tool was killed: reaps the processes it started as they end,
// for at most `wait`, while draining its output into `output` and the pipes
// in `kept` into nothing. Gives the processes still running then.
std::vector<std::string> AwaitLeftovers(int out, bool eof, KeptOutput& output, const std::vector<UniqueFd>& kept,
                                        platform::Duration wait) {
  const SteadyTime end = std::chrono::steady_clock::now() + std::min(wait, kLongestLimit);
  // poll skips negative descriptors: a drained pipe is marked so.
  std::vector<pollfd> fds;
  fds.push_back({eof ? -1 : out, POLLIN, 0});
  for (const auto& fd : kept) fds.push_back({fd.get(), POLLIN, 0});
  for (;;) {
    if (!ReapEndedChildren()) break;
    const SteadyTime now = std::chrono::steady_clock::now();
    if (now >= end) return RunningDescendants(kMaxListedLeftovers);
    const int ready = ::poll(fds.data(), fds.size(), PollMillis(now, std::min(end, now + kReapTick)));
    if (ready <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const bool open = ReadAvailable(fds[i].fd, i == 0 ? &output : nullptr);
      if (!open) fds[i].fd = -1;
    }
  }
  // Whatever the last of them wrote.
  if (fds[0].fd >= 0) ReadAvailable(fds[0].fd, &output);
  return {};
}

}  // namespace

void KeptOutput::Append(std::string_view bytes) {
  const size_t toHead = std::min(bytes.size(), headLimit_ - head_.size());
  head_.append(bytes.substr(0, toHead));
  if (toHead < bytes.size()) AppendTail(bytes.substr(toHead));
}

void KeptOutput::AppendTail(std::string_view bytes) {
  if (tailLimit_ == 0) {
    dropped_ += bytes.size();
    return;
  }
  if (bytes.size() >= tailLimit_) {
    dropped_ += tail_.size() + (bytes.size() - tailLimit_);
    tail_.assign(bytes.substr(bytes.size() - tailLimit_));
    tailStart_ = 0;
    return;
  }
  const size_t room = tailLimit_ - tail_.size();
  const size_t appended = std::min(room, bytes.size());
  tail_.append(bytes.substr(0, appended));
  // The ring is full: the rest overwrites the oldest bytes, in at most two
  // pieces.
  std::string_view rest = bytes.substr(appended);
  dropped_ += rest.size();
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), tailLimit_ - tailStart_);
    std::copy_n(rest.begin(), n, tail_.begin() + static_cast<std::ptrdiff_t>(tailStart_));
    tailStart_ = (tailStart_ + n) % tailLimit_;
    rest.remove_prefix(n);
  }
}

std::string KeptOutput::Take() && {
  std::rotate(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(tailStart_), tail_.end());
  if (dropped_ == 0) return std::move(head_) + tail_;
  std::string whole = std::move(head_);
  whole += platform::Sprintf("\n[%d bytes of output dropped]\n", {dropped_});
  whole += tail_;
  return whole;
}

CommandResult execCommandWithTimeout::ExecCommand(const std::string& name, const std::vector<std::string>& args) {
  // The tool would see such an argument cut at the NUL: another one than
  // the caller asked for, such as a shorter version to install.
  if (name.find('\0') != std::string::npos) return {"", platform::Errorf("failed to start %q: NUL in the name", {name})};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return {"", platform::Errorf("failed to start %s: NUL in argument %d: %q", {name, i + 1, args[i]})};
    }
  }
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::min(timeout, kLongestLimit);
  auto pipe = MakePipe();
  if (!pipe) return {"", platform::Errorf("failed to start %s: %v", {name, pipe.error()})};
  auto devnull = OpenDevNull();
  if (!devnull) return {"", platform::Errorf("failed to start %s: %v", {name, devnull.error()})};
  BecomeChildSubreaper();
  KeepDescriptorsFromTools();
  auto pid = Spawn(name, args, devnull->get(), pipe->write.get());
  if (!pid) return {"", platform::Errorf("failed to start %s: %v", {name, pid.error()})};
  // Only the child may hold the write end, or end of file never comes.
  pipe->write.Reset();
  devnull->Reset();

  Child child(*pid);
  KeptOutput output(kKeptOutputBytes, kKeptOutputBytes);
  const bool eof = PumpOutput(pipe->read.get(), output, child, deadline);
  if (child.reaped() || (eof && ReapBy(child, deadline))) {
    if (!eof) DrainWithGrace(pipe->read.get(), output, kOutputGrace);
    return {std::move(output).Take(), child.Outcome()};
  }

  // The limit has passed.
  const std::vector<UniqueFd> kept = OpenPipeReadEnds(child.pid(), kMaxKeptPipes);
  child.KillAndReap();
  platform::Error outcome = child.Outcome();
  const auto running = AwaitLeftovers(pipe->read.get(), eof, output, kept, leftoverWait);
  if (!running.empty()) {
    std::string names;
    for (const auto& process : running) names += (names.empty() ? "" : ", ") + process;
    outcome = platform::Errorf("%w; still running %v after the kill: %s", {outcome, leftoverWait, names});
  }
  return {std::move(output).Take(), outcome};
}

std::unique_ptr<execCommandWithTimeout> NewExecCommandWithTimeout(platform::Duration timeout) {
  return std::make_unique<execCommandWithTimeout>(timeout);
}

}  // namespace utils
