#pragma once
// Program entry: flags, default data directory and the run modes.
namespace velmio {
int runMain(int argc, char** argv);
}
