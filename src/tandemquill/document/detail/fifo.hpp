// A first-in first-out ring that allocates nothing until its first push (a std::deque allocates
// on construction, which every idle loaded document would pay for several times over).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tandemquill::document::detail {

template <class T>
class Fifo {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return *buf_[head_]; }
  T& operator[](std::size_t i) { return *buf_[(head_ + i) % buf_.size()]; }
  void push_back(T v) {
    if (count_ == buf_.size()) grow();
    buf_[(head_ + count_) % buf_.size()].emplace(std::move(v));
    ++count_;
  }
  void pop_front() {
    buf_[head_].reset();
    head_ = (head_ + 1) % buf_.size();
    --count_;
  }
  void clear() {
    while (!empty()) pop_front();
  }
  void swap(Fifo& o) noexcept {
    buf_.swap(o.buf_);
    std::swap(head_, o.head_);
    std::swap(count_, o.count_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(buf_.empty() ? 4 : buf_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(buf_[(head_ + i) % buf_.size()]);
    buf_.swap(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> buf_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tandemquill::document::detail
