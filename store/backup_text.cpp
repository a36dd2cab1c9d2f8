#include "store/backup_text.hpp"

#include "store/records_json.hpp"

#include <exception>

namespace velmio {

Result<std::string> encodeBackupFile(const ConfigBackup& b) {
    try {
        // The direct writer: a large inventory would otherwise be built
        // twice, once as JSON values and once as text.
        return toJSONText(b, true);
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
