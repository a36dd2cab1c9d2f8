#pragma once
// Whole-file replacement that survives a crash at any instant: the bytes go
// to "<path>.tmp", are flushed to stable storage, and the temporary file is
// renamed over the target, after which the directory entry is flushed too.
// A reader (or the next start) sees either the old file or the new one.
#include "platform/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmio {

Error replaceFileDurably(const std::string& path, std::string_view bytes, unsigned mode);
// The same for a file made of several pieces, written in order (a large
// document need not be put together in memory first).
Error replaceFileDurably(const std::string& path, const std::vector<std::string_view>& pieces, unsigned mode);

// Turns the flushes to stable storage off or on for the whole process. Only
// benchmarks turn them off, to measure the encoding and writing alone.
void setDurableFlush(bool enabled);

// Creates a directory and its missing parents with the given permissions
// ("mkdir <path>: <reason>" on failure).
Error makeDirAll(const std::string& path, unsigned mode);

}  // namespace velmio
