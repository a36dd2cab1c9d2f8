#pragma once
// The load-time path of config.json on its own: decoding into an all-empty
// document and the migration that brings older or hand-edited documents to
// the current form. The store runs it once at start; the fuzz target drives
// it directly.
#include "platform/error.hpp"
#include "store/records.hpp"

#include <boost/json.hpp>

#include <string_view>

namespace velmio::storeload {

// Decodes the text and migrates the result into `out`. On an error (invalid
// JSON, a value of the wrong JSON type) `out` is left untouched.
Error decodeAndMigrate(std::string_view text, persistedData& out);

// The migration alone: `d` was decoded from `root`, whose objects tell which
// keys the text actually held.
void migrate(persistedData& d, const boost::json::value& root);

}  // namespace velmio::storeload
