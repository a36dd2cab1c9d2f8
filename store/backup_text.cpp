#include "store/backup_text.hpp"

#include "platform/json_text.hpp"
#include "store/records_json.hpp"

#include <exception>

namespace velmio {

Result<std::string> encodeBackupFile(const ConfigBackup& b) {
    try {
        return json::encodeIndented(toJSON(b));
    } catch (const std::exception& e) {
        return Error::make(e.what());
    }
}

Error decodeBackupFile(std::string_view text, ConfigBackup& out) {
    try {
        out = emptyConfigBackup();
        return decodeJSONText(text, out);
    } catch (const std::exception& e) {
        return Error::make(e.what());
    }
}

}  // namespace velmio
