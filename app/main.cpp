/*
 * Passes the command line to runMain and returns its result as exit status.
 */
#include "app/cli.hpp"

int main(int argc, char** argv) { return velmio::runMain(argc, argv); }
