// What a test's memory log sink received, without each line's date and time.
#pragma once

#include <string>
#include <vector>

#include "platform/log.h"

namespace fakes {

// "2024/03/03 09:05:07 message\n" gives "message".
inline std::vector<std::string> LoggedMessages(const platform::MemoryLogSink& sink) {
  constexpr size_t kStampLength = sizeof "2024/03/03 09:05:07 " - 1;
  std::vector<std::string> out;
  for (const auto& line : sink.Lines()) out.push_back(line.substr(kStampLength, line.size() - kStampLength - 1));
  return out;
}

}  // namespace fakes
