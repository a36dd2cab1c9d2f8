// The port written by the running console in active-admin-port.
#include "app/browser.hpp"

#include <gtest/gtest.h>

namespace velmio {
namespace {

TEST(ActivePortFile, OnlyDecimalPortsInRange) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"8091\n", 8091}, {" \t8091\r\n", 8091}, {"+80", 80}, {"1", 1}, {"65535", 65535},
        {"0", 0},         {"65536", 0},          {"-1", 0},   {"", 0},  {"abc", 0},
        {"80 81", 0},     {"0x50", 0},           {"99999999999999999999999", 0},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(parseActivePort(text), port) << text;
}

}  // namespace
}  // namespace velmio
