/*
 * Process entry point: hands the arguments to `start_runtime` and exits with its status.
 */
#include "tql/runtime.hpp"

int main(int argc, char** argv) { return tql::start_runtime(argc, argv); }
