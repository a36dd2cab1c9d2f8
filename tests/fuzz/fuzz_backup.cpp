// Restore of an uploaded backup file: decoding and the repairs of the
// import must accept any bytes without crashing.
#include "store/backup_text.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct FuzzStore {
    std::string dir;
    std::shared_ptr<velmio::Store> store;
    FuzzStore() {
        char tmpl[] = "/tmp/velmio-fuzz-backup-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        dir = tmpl;
        auto s = velmio::Store::NewStore(dir);
        if (!s.ok()) std::abort();
        store = *s;
    }
    ~FuzzStore() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FuzzStore fs;
    velmio::ConfigBackup b;
    if (velmio::decodeBackupFile(std::string_view(reinterpret_cast<const char*>(data), size), b)) return 0;
    auto r = fs.store->ImportBackup(b);
    if (r.ok()) {
        // The imported document must export and encode again.
        auto text = velmio::encodeBackupFile(fs.store->ExportBackup());
        if (!text.ok()) std::abort();
    }
    return 0;
}
