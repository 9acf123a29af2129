// Errors of the client carry context: each step wraps the error of the step below with a
// short text of its own (std::throw_with_nested), outermost first when reported.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace tql {

// The message of each layer, outermost first.
std::vector<std::string> error_chain(const std::exception& e);

// "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n" (a single cause unnumbered);
// one line when there is no cause.
std::string error_report(const std::exception& e);

// Inside a catch block: throws `context` with the exception being handled nested in it.
[[noreturn]] void rethrow_with_context(std::string context);

}  // namespace tql
