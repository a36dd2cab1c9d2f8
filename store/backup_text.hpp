#pragma once
// The text of the backup file: the record as two-space indented JSON
// without a final line break, and its decoding.
#include "platform/error.hpp"
#include "store/records.hpp"

#include <string>
#include <string_view>

namespace velmio {

Result<std::string> encodeBackupFile(const ConfigBackup& b);
// Decodes into an all-empty record, so a file without `format` comes out
// with an empty format (which ImportBackup refuses). The error is the
// syntax error or the first value of the wrong JSON type.
Error decodeBackupFile(std::string_view text, ConfigBackup& out);

}  // namespace velmio
