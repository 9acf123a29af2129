#include "tql/stub.hpp"

int main(int argc, char** argv) { return tql::run_main(argc, argv); }
