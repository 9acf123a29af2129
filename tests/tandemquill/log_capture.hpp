// Captures the log lines written during a test, in the standard-error format without
// colours, through a sink of its own (the default filter: tandemquill and tql at INFO).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tandemquill/log.hpp"

namespace tandemquill::testing_support {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Collect>()) {
    log::install(*log::Filter::parse("tandemquill=info,tql=info"), {sink_});
  }
  ~LogCapture() { log::install_default(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines captured so far, without their line breaks.
  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }
  // Lines containing `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  struct Collect : log::Sink {
    std::mutex mutex;
    std::vector<std::string> lines;
    void write(const log::Event& event) noexcept override {
      std::string line = log::format_line(event, false);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
  };
  std::shared_ptr<Collect> sink_;
};

// The message part of a line: everything after "<target>: ".
inline std::string after_target(const std::string& line, std::string_view target) {
  auto pos = line.find(std::string(target) + ": ");
  return pos == std::string::npos ? std::string() : line.substr(pos + target.size() + 2);
}

}  // namespace tandemquill::testing_support
