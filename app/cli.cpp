#include "app/cli.hpp"

#include <cstdio>

namespace velmio {
// Placeholder until the entry point lands.
int runMain(int, char**) { return 0; }
}  // namespace velmio
