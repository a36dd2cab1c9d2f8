#pragma once
// Lines for people on standard error: the event log as it happens and the
// failure of a start. Under systemd each line begins with its syslog
// priority ("<6>" info, "<4>" warn, "<3>" error), so the journal records
// the level; anywhere else the lines are plain.
#include "store/records.hpp"

#include <string>
#include <string_view>

namespace velmio {

// text with every line prefixed by the priority of level when journal is
// true ("warn" -> "<4>"; an unknown level counts as info), followed by one
// line feed.
std::string stderrLine(std::string_view level, std::string_view text, bool journal);

// Writes stderrLine(level, text) to standard error and flushes it.
void printStderrLine(std::string_view level, std::string_view text);

// An event as "[level] message", for the store's event listener.
void printEventToStderr(const EventLogEntry& e);

}  // namespace velmio
