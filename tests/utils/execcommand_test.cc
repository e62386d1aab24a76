#include "utils/execcommand.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/scoped_env.h"
#include "fakes/temp_dir.h"

namespace utils {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct Timed {
  CommandResult result;
  std::chrono::steady_clock::duration took;
};

Timed RunTool(platform::Duration limit, const std::string& name, const std::vector<std::string>& args) {
  auto runner = NewExecCommandWithTimeout(limit);
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = runner->ExecCommand(name, args);
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

CommandResult Sh(const std::string& script, platform::Duration limit = seconds(20)) {
  return RunTool(limit, "sh", {"-c", script}).result;
}

TEST(ExecCommandTest, BothStreamsInTheOrderWritten) {
  CommandResult r = Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 5");
  EXPECT_EQ(r.output, "1\n2\n3\n4\n5");
  EXPECT_FALSE(r.error) << r.error.Message();
}

TEST(ExecCommandTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Far more than a pipe holds, on each stream, then more on the first.
  CommandResult r =
      Sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; "
         "head -c 70000 /dev/zero | tr '\\0' c");
  ASSERT_FALSE(r.error) << r.error.Message();
  ASSERT_EQ(r.output.size(), 670000u);
  EXPECT_EQ(r.output.find_first_not_of('a'), 300000u);
  EXPECT_EQ(r.output.find_first_not_of('b', 300000), 600000u);
  EXPECT_EQ(r.output.find_first_not_of('c', 600000), std::string::npos);
}

// A tool that prints without end keeps the first and the last bytes of its
// output, with the number of bytes dropped between them.
TEST(ExecCommandTest, OutputBeyondWhatIsKeptLosesItsMiddle) {
  constexpr size_t kKept = execCommandWithTimeout::kKeptOutputBytes;
  const std::string script = "head -c " + std::to_string(kKept) + " /dev/zero | tr '\\0' a; " +
                             "head -c 1000 /dev/zero | tr '\\0' b; " + "head -c " + std::to_string(kKept) +
                             " /dev/zero | tr '\\0' c; exit 1";
  CommandResult r = Sh(script);
  EXPECT_EQ(r.error.Message(), "exit status 1");
  const std::string marker = "\n[1000 bytes of output dropped]\n";
  ASSERT_EQ(r.output.size(), 2 * kKept + marker.size());
  EXPECT_EQ(r.output.find_first_not_of('a'), kKept);
  EXPECT_EQ(r.output.substr(kKept, marker.size()), marker);
  EXPECT_EQ(r.output.find_first_not_of('c', kKept + marker.size()), std::string::npos);
}

// What is kept matches the plain rule for any split of the same bytes.
TEST(KeptOutputTest, HeadAndTailWhateverTheChunks) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += static_cast<char>('A' + i % 26);
  for (size_t head : {0, 1, 4}) {
    for (size_t tail : {0, 1, 6}) {
      for (size_t size = 0; size <= text.size(); ++size) {
        const std::string input = text.substr(0, size);
        std::string want = input;
        if (size > head + tail) {
          want = input.substr(0, head) + "\n[" + std::to_string(size - head - tail) + " bytes of output dropped]\n" +
                 input.substr(size - tail);
        }
        for (size_t chunk : {1, 3, 7, 100}) {
          SCOPED_TRACE(::testing::Message() << "head " << head << " tail " << tail << " size " << size << " chunk "
                                            << chunk);
          KeptOutput kept(head, tail);
          for (size_t at = 0; at < size; at += chunk) kept.Append(std::string_view(input).substr(at, chunk));
          EXPECT_EQ(std::move(kept).Take(), want);
        }
      }
    }
  }
}

TEST(ExecCommandTest, ArgumentsGoUnchangedWithoutAShell) {
  CommandResult r = RunTool(seconds(20), "printf", {"%s|", "a b", "$HOME", "*", "", "'q'"}).result;
  EXPECT_EQ(r.output, "a b|$HOME|*||'q'|");
  EXPECT_FALSE(r.error);
}

// The backends look for English words in the tools' output, whatever locale
// cron or systemd hand the watcher; the reporting key stays with the watcher;
// the rest of the environment goes through.
TEST(ExecCommandTest, ToolRunsUntranslatedWithTheRestOfTheEnvironment) {
  struct Case {
    const char* name;
    const char* lang;
    const char* language;
    const char* lc_all;
  };
  const Case cases[] = {
      {"German locale", "de_DE.UTF-8", "de", "de_DE.UTF-8"},
      {"LANGUAGE alone", "C.UTF-8", "de:fr", nullptr},
      {"nothing set", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::ScopedEnvVar lang("LANG", c.lang), language("LANGUAGE", c.language), lc_all("LC_ALL", c.lc_all),
        probe("WATCHER_PROBE", "kept"), dsn("SENTRY_DSN", "https://0123456789abcdef@reports.example/1");
    CommandResult r = RunTool(seconds(20), "env", {}).result;
    ASSERT_FALSE(r.error) << r.error.Message();
    std::vector<std::string> lines;
    for (size_t begin = 0; begin < r.output.size();) {
      const size_t end = std::min(r.output.find('\n', begin), r.output.size());
      lines.push_back(r.output.substr(begin, end - begin));
      begin = end + 1;
    }
    std::multiset<std::string> seen;
    for (const auto& line : lines) {
      for (const char* key : {"LANG=", "LANGUAGE=", "LC_ALL=", "WATCHER_PROBE=", "SENTRY_DSN="}) {
        if (line.starts_with(key)) seen.insert(line);
      }
    }
    std::multiset<std::string> want = {"LC_ALL=C", "WATCHER_PROBE=kept"};
    if (c.lang != nullptr) want.insert(std::string("LANG=") + c.lang);
    EXPECT_EQ(seen, want);
  }
}

TEST(ExecCommandTest, StandardInputIsTheNullDevice) {
  // cat would wait for a terminal or the test runner's input otherwise.
  CommandResult r = Sh("cat; echo done", seconds(5));
  EXPECT_EQ(r.output, "done\n");
  EXPECT_FALSE(r.error) << r.error.Message();
}

TEST(ExecCommandTest, NonZeroExitKeepsTheOutput) {
  CommandResult r = Sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.error.Message(), "exit status 3");
}

TEST(ExecCommandTest, MissingProgramFailsToStartWithNoOutput) {
  CommandResult r = RunTool(seconds(20), "zavik-no-such-tool", {"-q"}).result;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error.Message(), "failed to start zavik-no-such-tool: no such file or directory");

  CommandResult dir = RunTool(seconds(20), "/tmp", {}).result;
  EXPECT_EQ(dir.output, "");
  EXPECT_EQ(dir.error.Message(), "failed to start /tmp: permission denied");
}

TEST(ExecCommandTest, ArgumentWithANulIsRefusedAndNothingRuns) {
  const std::string dir = ::testing::TempDir();
  const std::string made = dir + "/zavik-nul-probe";
  std::filesystem::remove(made);
  CommandResult r = RunTool(seconds(20), "touch", {made + std::string("\0-evil", 6)}).result;
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.error.Message(), "failed to start touch: NUL in argument 1: \"" + made + "\\x00-evil\"");
  EXPECT_FALSE(std::filesystem::exists(made)) << "the tool ran with the argument cut short";

  CommandResult name = RunTool(seconds(20), std::string("touch\0", 6), {made}).result;
  EXPECT_EQ(name.error.Message(), "failed to start \"touch\\x00\": NUL in the name");
  EXPECT_FALSE(std::filesystem::exists(made));
}

// A program of the tool's name in the working directory, which anyone may
// have written, is never run through an empty or relative PATH entry.
TEST(ExecCommandTest, OnlyAbsolutePathEntriesFindTheTool) {
  fakes::TempDir temp("execcommand_path");
  const std::string dir = temp.path();
  std::filesystem::create_directory(dir + "/bin");
  for (const char* where : {"/zavik-probe", "/bin/zavik-probe"}) {
    std::ofstream(dir + where) << "#!/bin/sh\necho " << where << "\n";
    std::filesystem::permissions(dir + where, std::filesystem::perms::owner_all);
  }
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  struct Case {
    std::string path;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"/usr/sbin:", "", R"(failed to start zavik-probe: "./zavik-probe" found through the relative PATH entry "")"},
      {":" + dir + "/bin", "", R"(failed to start zavik-probe: "./zavik-probe" found through the relative PATH entry "")"},
      {".", "", R"(failed to start zavik-probe: "./zavik-probe" found through the relative PATH entry ".")"},
      {"bin", "", R"(failed to start zavik-probe: "bin/zavik-probe" found through the relative PATH entry "bin")"},
      {"/usr/sbin", "", "failed to start zavik-probe: no such file or directory"},
      // The first match counts: an absolute entry before the relative one.
      {dir + "/bin:", "/bin/zavik-probe\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fakes::ScopedEnvVar path("PATH", c.path.c_str());
    CommandResult r = RunTool(seconds(20), "zavik-probe", {}).result;
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error.Message(), c.error.empty() ? "<nil>" : c.error);
  }
  {
    // No PATH: the C library's default path.
    fakes::ScopedEnvVar path("PATH", nullptr);
    EXPECT_EQ(RunTool(seconds(20), "sh", {"-c", "echo default"}).result.output, "default\n");
    EXPECT_EQ(RunTool(seconds(20), "zavik-probe", {}).result.error.Message(),
              "failed to start zavik-probe: no such file or directory");
  }
  std::filesystem::current_path(old_cwd);
}

TEST(ExecCommandTest, DeathBySignalIsNamed) {
  CommandResult r = Sh("echo last words; kill -TERM $$; echo not reached");
  EXPECT_EQ(r.output, "last words\n");
  EXPECT_EQ(r.error.Message(), "signal: terminated");
}

TEST(ExecCommandTest, TimeLimitKillsTheTool) {
  Timed t = RunTool(milliseconds(300), "sh", {"-c", "echo started; exec sleep 30"});
  EXPECT_EQ(t.result.output, "started\n");
  EXPECT_EQ(t.result.error.Message(), "signal: killed");
  EXPECT_GE(t.took, milliseconds(300));
  EXPECT_LT(t.took, seconds(10));
}

TEST(ExecCommandTest, LeftoverProcessHoldingTheOutputIsNotWaitedForNorSignalled) {
  // The shell ends at once; its background sleep keeps the pipe open.
  Timed t = RunTool(seconds(20), "sh", {"-c", "sleep 30 & echo $!"});
  ASSERT_FALSE(t.result.error) << t.result.error.Message();
  EXPECT_GE(t.took, execCommandWithTimeout::kOutputGrace / 2);
  EXPECT_LT(t.took, seconds(10));
  const pid_t leftover = std::stoi(t.result.output);
  EXPECT_EQ(::kill(leftover, 0), 0) << "the leftover process must not be killed";
  ::kill(leftover, SIGKILL);
}

// After the kill at the limit, what the tool started is waited for (it is
// reparented to the runner), its output kept, and what outlasts the wait is
// named, never signalled.
TEST(ExecCommandTest, WhatAKilledToolStartedIsWaitedForThenNamed) {
  struct Case {
    const char* name;
    std::string script;
    std::string output;
    std::string error;  // a regular expression
  };
  const Case cases[] = {
      {"a descendant that ends within the wait", "(sleep 2; echo late) & echo started; exec sleep 30",
       "started\nlate\n", "signal: killed"},
      // Like dpkg reporting its status to apt-get: the killed tool itself
      // reads from a pipe that its child writes into afterwards.
      {"a writer into the tool's pipe", "exec 3< <(sleep 2; echo status; echo survived >&2); exec sleep 30",
       "survived\n", "signal: killed"},
      {"a descendant that outlasts the wait", "sleep 30 & echo $!; exec sleep 30", "[0-9]+\n",
       "signal: killed; still running 2s after the kill: [0-9]+ sleep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    execCommandWithTimeout runner(milliseconds(300), seconds(2));
    CommandResult r = runner.ExecCommand("bash", {"-c", c.script});
    EXPECT_THAT(r.output, ::testing::MatchesRegex(c.output));
    EXPECT_THAT(r.error.Message(), ::testing::MatchesRegex(c.error));
    if (r.error.Message().contains("still running")) {
      const pid_t leftover = std::stoi(r.output);
      EXPECT_THAT(r.error.Message(), ::testing::EndsWith(std::to_string(leftover) + " sleep"));
      EXPECT_EQ(::kill(leftover, 0), 0) << "the leftover process must not be killed";
      ::kill(leftover, SIGKILL);
    }
  }
}

// The tool runs in a process group of its own: a Ctrl-C or a hang-up sent to
// the watcher's group must not reach it.
TEST(ExecCommandTest, ToolRunsInAProcessGroupOfItsOwn) {
  CommandResult r = RunTool(seconds(20), "cat", {"/proc/self/stat"}).result;
  ASSERT_FALSE(r.error) << r.error.Message();
  // "PID (NAME) STATE PPID PGRP ..."
  std::istringstream fields(r.output.substr(r.output.rfind(')') + 2));
  std::string state;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, std::stoi(r.output));
  EXPECT_NE(pgrp, ::getpgrp());
}

// The ignored signals among 1 to 31, as the kernel lists them. The C
// library's posix_spawn leaves its own two real-time signals ignored in the
// child whatever is asked for.
unsigned long long IgnoredSignals(const std::string& status) {
  const size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return ~0ULL;
  return std::stoull(status.substr(at + 7), nullptr, 16) & ((1ULL << 31) - 1);
}

unsigned long long Bit(int sig) { return 1ULL << (sig - 1); }

TEST(ExecCommandTest, ToolKeepsIgnoredHangUpAndInterruptButNoBlockedSignals) {
  const int ignored[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ, SIGCHLD};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  std::vector<struct sigaction> old(std::size(ignored));
  for (size_t i = 0; i < std::size(ignored); ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &old[i]), 0);
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &usr1, &old_mask), 0);

  std::ifstream own("/proc/self/status");
  const std::string own_status((std::istreambuf_iterator<char>(own)), std::istreambuf_iterator<char>());
  // grep itself, not a shell, which might change them on start. With SIGCHLD
  // ignored here the tool's exit status is lost, not its output.
  CommandResult status = RunTool(seconds(20), "grep", {"^Sig", "/proc/self/status"}).result;

  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  for (size_t i = 0; i < std::size(ignored); ++i) ::sigaction(ignored[i], &old[i], nullptr);
  // Only these three go back to default; nohup's SIG_IGN of HUP stays.
  const unsigned long long want = IgnoredSignals(own_status) & ~(Bit(SIGPIPE) | Bit(SIGXFSZ) | Bit(SIGCHLD));
  EXPECT_EQ(IgnoredSignals(status.output), want) << status.output;
  EXPECT_EQ(want & (Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGQUIT)), Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGQUIT));
  EXPECT_THAT(status.output, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
}

TEST(ExecCommandTest, NoDescriptorLeftOpenOnAnyPath) {
  const size_t before = OpenDescriptors();
  Sh("echo ok");
  Sh("exit 1");
  RunTool(seconds(20), "zavik-no-such-tool", {});
  RunTool(milliseconds(100), "sleep", {"30"});
  EXPECT_EQ(OpenDescriptors(), before);
}

// The tool gets its three standard descriptors and nothing else: not what the
// watcher's caller left open, with or without close-on-exec.
TEST(ExecCommandTest, ToolGetsOnlyTheStandardDescriptors) {
  const int inherited = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3);
  const int high = ::fcntl(inherited, F_DUPFD, 100);
  ASSERT_GE(high, 100);
  CommandResult r = RunTool(seconds(20), "ls", {"/proc/self/fd"}).result;
  // The watcher keeps them, marked close-on-exec.
  EXPECT_EQ(::fcntl(high, F_GETFD), FD_CLOEXEC);
  ::close(inherited);
  ::close(high);
  ASSERT_FALSE(r.error) << r.error.Message();
  // ls's own, the directory it reads, comes next.
  EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace utils
