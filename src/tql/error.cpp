/*
 * Flattens a nested exception into its messages, outermost first, and formats them as an "Error: /
 * Caused by:" report. `rethrow_with_context` builds the nesting that `collect` later walks.
 */
#include "tql/error.hpp"

#include <fmt/format.h>

#include "tandemquill/server_error.hpp"

namespace tql {

namespace {
// Recurses by rethrowing the nested exception, or failing that a `ServerError`'s source. When
// neither exists the try block does nothing and the chain ends. A cause that does not derive from
// `std::exception` ends the chain as "unknown error".
void collect(const std::exception& e, std::vector<std::string>& out) {
  out.emplace_back(e.what());
  try {
    std::rethrow_if_nested(e);
    // A server error may wrap the component error it came from.
    if (const auto* se = dynamic_cast<const tandemquill::ServerError*>(&e); se && se->source())
      std::rethrow_exception(se->source());
  } catch (const std::exception& inner) {
    collect(inner, out);
  } catch (...) {
    out.emplace_back("unknown error");
  }
}
}  // namespace

std::vector<std::string> error_chain(const std::exception& e) {
  std::vector<std::string> out;
  collect(e, out);
  return out;
}

std::string error_report(const std::exception& e) {
  auto chain = error_chain(e);
  // `chain` is never empty, because `collect` always records `e.what()` first.
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    // With three layers the output is "0: middle" and then "1: inner". With two layers the single
    // cause is printed without a number.
    if (chain.size() == 2) {
      out += "    " + chain[1] + "\n";
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain[i]);
    }
  }
  return out;
}

// Must be called inside a catch block, because `throw_with_nested` captures the exception
// currently being handled.
void rethrow_with_context(std::string context) { std::throw_with_nested(std::runtime_error(std::move(context))); }

}  // namespace tql
