#include "app/stderr_log.hpp"

#include "platform/service_notify.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace velmio {

namespace {

std::string_view syslogPrefix(std::string_view level) {
    if (level == "error") return "<3>";
    if (level == "warn") return "<4>";
    return "<6>";
}

}  // namespace

std::string stderrLine(std::string_view level, std::string_view text, bool journal) {
    std::string out;
    std::string_view prefix = journal ? syslogPrefix(level) : std::string_view{};
    // The journal reads each line on its own: a message of several lines
    // keeps its level on all of them.
    do {
        size_t nl = text.find('\n');
        out.append(prefix).append(text.substr(0, nl)).push_back('\n');
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    } while (!text.empty());
    return out;
}

void printStderrLine(std::string_view level, std::string_view text) {
    // Standard error does not change while the process runs.
    static const bool journal = platform::stderrIsJournal();
    std::string line = stderrLine(level, text, journal);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void printEventToStderr(const EventLogEntry& e) {
    printStderrLine(e.Level, fmt::format("[{}] {}", e.Level, e.Message));
}

}  // namespace velmio
