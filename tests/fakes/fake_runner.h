// A scripted command runner for unit tests: each call is answered from a
// script keyed by the exact program and argument vector, and recorded.
#pragma once

#include <string>
#include <vector>

#include "utils/execcommand.h"

namespace fakes {

class FakeRunner final : public utils::ExecCommander {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call&) const = default;
  };

  // Answers the call `name args...` with `output` and `error`. Answers for
  // the same call are used in the order given; the last one repeats.
  FakeRunner& On(std::string name, std::vector<std::string> args, std::string output,
                 platform::Error error = platform::Error()) {
    script_.push_back({{std::move(name), std::move(args)}, {std::move(output), std::move(error)}, false});
    return *this;
  }

  // Every call so far, in order.
  const std::vector<Call>& Calls() const { return calls_; }

  // An unscripted call gets no output and an error naming it.
  utils::CommandResult ExecCommand(const std::string& name, const std::vector<std::string>& args) override {
    const Call call{name, args};
    calls_.push_back(call);
    Entry* last = nullptr;
    for (auto& entry : script_) {
      if (!(entry.call == call)) continue;
      if (!entry.used) {
        entry.used = true;
        return entry.result;
      }
      last = &entry;
    }
    if (last != nullptr) return last->result;
    std::string line = name;
    for (const auto& a : args) line += " " + a;
    return {"", platform::Error::New("fake runner: no answer for: " + line)};
  }

 private:
  struct Entry {
    Call call;
    utils::CommandResult result;
    bool used;
  };
  std::vector<Entry> script_;
  std::vector<Call> calls_;
};

}  // namespace fakes
