// The kept text of config.json: after any sequence of marked changes the
// pieces put together are exactly the full encoding of the document.
#include "store/records_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>

namespace {

using namespace velmio;

std::string joined(DocumentTextCache& cache, const persistedData& d) {
    DocumentTextCache::Pieces pieces;
    cache.pieces(d, pieces);
    std::string out;
    for (std::string_view p : pieces) out += p;
    return out;
}

ClientRecord record(const std::string& key, int n) {
    ClientRecord r = emptyClientRecord();
    r.MAC = key;
    r.Name = fmt::format("PC <{}> & co", n);
    r.BootCount = n;
    return r;
}

TEST(DocumentTextCache, MarkedChangesKeepTheTextExact) {
    persistedData d = emptyPersistedData();
    DocumentTextCache cache;
    EXPECT_EQ(joined(cache, d), toJSONText(d, true)) << "no workstations";

    std::mt19937 rng(7);
    for (int step = 0; step < 400; ++step) {
        // Few keys, so that the first and the last record change often.
        const std::string key = fmt::format("02:00:00:00:00:{:02X}", rng() % 12);
        switch (rng() % 5) {
            case 0:
            case 1: d.Clients[key] = record(key, step); break;  // added or edited
            case 2: d.Clients.erase(key); break;
            case 3: d.Clients[key] = std::nullopt; break;  // a null entry stays in the document
            case 4: d.Global.Title = fmt::format("Titolo {}", step); break;  // outside the records
        }
        cache.markClientChanged(key);
        ASSERT_EQ(joined(cache, d), toJSONText(d, true)) << "step " << step;
    }
    d.Clients.clear();
    cache.markAllClientsChanged();
    EXPECT_EQ(joined(cache, d), toJSONText(d, true)) << "all removed";
}

TEST(DocumentTextCache, RecordAddedOrRemovedWithoutItsMarkIsStillWritten) {
    persistedData d = emptyPersistedData();
    DocumentTextCache cache;
    d.Clients["02:00:00:00:00:01"] = record("02:00:00:00:00:01", 1);
    cache.markClientChanged("02:00:00:00:00:01");
    ASSERT_EQ(joined(cache, d), toJSONText(d, true));
    d.Clients["02:00:00:00:00:02"] = record("02:00:00:00:00:02", 2);
    EXPECT_EQ(joined(cache, d), toJSONText(d, true)) << "added";
    d.Clients.erase("02:00:00:00:00:01");
    EXPECT_EQ(joined(cache, d), toJSONText(d, true)) << "removed";
}

}  // namespace
