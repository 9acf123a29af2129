/*
 * A placeholder `run_main` that ignores its arguments, logs a not-built notice and returns 0.
 */
#include "tql/stub.hpp"

#include <cstdio>

#include "tandemquill/log.hpp"

namespace tql {
int run_main(int, char**) {
  tandemquill::log::info("tql", "the server is not built yet");
  return 0;
}
}  // namespace tql
