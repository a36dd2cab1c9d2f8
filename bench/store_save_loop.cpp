// Saves config.json in a tight loop until killed: the crash-safety test
// kills it at random moments and checks that the document on disk is always
// complete. Usage: bench_store_save_loop <data-dir> [clients]
// When the document holds fewer workstations than asked, it is first
// replaced by a generated one (written the same durable way).
#include "platform/fs.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"
#include "store_fixture_doc.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace velmio;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: %s <data-dir> [postazioni]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int n = argc > 2 ? std::atoi(argv[2]) : 2000;
    auto opened = Store::NewStore(dir);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        return 1;
    }
    auto store = opened.value();
    size_t have = store->ListClients().size();
    std::printf("loaded %zu\n", have);
    std::fflush(stdout);
    if (have < size_t(n)) {
        std::string text = toJSONText(benchdoc::makeDocument(n), true) + "\n";
        if (Error e = platform::replaceFileDurably(store->FilePath(), text, 0600)) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            return 1;
        }
        store = Store::NewStore(dir).value();
    }
    std::printf("ready %zu\n", store->ListClients().size());
    std::fflush(stdout);
    ClientRecord c = *store->Snapshot().Clients.begin()->second;
    for (long i = 0;; ++i) {
        c.Notes = fmt::format("giro {}", i);
        if (Error e = store->UpsertClientAdmin(c)) {
            std::fprintf(stderr, "%s\n", e.text().c_str());
            return 1;
        }
    }
}
