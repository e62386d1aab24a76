// Runs tests/integration/sentry_standin.py, the stand-in error-reporting
// service, for the length of a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef SENTRY_TEST_SCRIPTS_DIR
#error "SENTRY_TEST_SCRIPTS_DIR must name tests/integration"
#endif

extern char** environ;

namespace sentrytest {

inline std::string ScriptPath(const std::string& name) { return std::string(SENTRY_TEST_SCRIPTS_DIR) + "/" + name; }

// A fresh directory under the test temporary directory, removed on exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "sentry-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StandIn {
 public:
  // `args` are the stand-in's options besides --record.
  explicit StandIn(std::vector<std::string> args) {
    record_ = dir_.path() + "/requests.jsonl";
    std::vector<std::string> argv = {"/usr/bin/python3", ScriptPath("sentry_standin.py"), "--record", record_};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ReadPort(out[0]);
    close(out[0]);
  }
  ~StandIn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // 0 when the stand-in did not come up.
  int port() const { return port_; }
  std::string Dsn(const std::string& key = "0123456789abcdef0123456789abcdef",
                  const std::string& path = "/42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every request read so far, in order.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  void ReadPort(int fd) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    if (text.starts_with("port ")) port_ = std::atoi(text.c_str() + 5);
  }

  TempDir dir_;
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The event inside a recorded envelope body (its second item line).
inline nlohmann::json EventOfEnvelope(const std::string& body) {
  const size_t first = body.find('\n');
  const size_t second = body.find('\n', first + 1);
  const size_t third = body.find('\n', second + 1);
  return nlohmann::json::parse(body.substr(second + 1, third - second - 1));
}

}  // namespace sentrytest
