/*
 * Declares `run_main`, whose definition only logs a notice and returns 0.
 */
#pragma once
namespace tql {
int run_main(int argc, char** argv);
}
