#pragma once
// The one error type of the crdt library: every decode, apply and usage failure throws it.
#include <stdexcept>
#include <string>

namespace crdt {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace crdt
