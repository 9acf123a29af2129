// Captures what the log facade writes to standard error during a test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tandemquill::testing_support {

class LogCapture {
 public:
  LogCapture() { ::testing::internal::CaptureStderr(); }
  ~LogCapture() {
    if (!done_) ::testing::internal::GetCapturedStderr();
  }
  // Stops capturing and returns the captured lines.
  std::vector<std::string> lines() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStderr();
      done_ = true;
    }
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text_.size()) {
      std::size_t nl = text_.find('\n', start);
      if (nl == std::string::npos) nl = text_.size();
      out.push_back(text_.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // Lines containing `needle`.
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// The message part of a facade line: everything after "<target>: ".
inline std::string after_target(const std::string& line, std::string_view target) {
  auto pos = line.find(std::string(target) + ": ");
  return pos == std::string::npos ? std::string() : line.substr(pos + target.size() + 2);
}

}  // namespace tandemquill::testing_support
