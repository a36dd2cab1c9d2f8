// Configuration resolutions per second, each including its save of
// config.json, for inventories of several sizes.
#include "store/normalize.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace velmio;

namespace {

// Builds an inventory in memory, imports it into a store in a fresh temporary directory, then
// times resolve calls against that store and prints one row per size. The inventory and the timing
// loop both get their addresses from macFor, shifted by one, so each lookup names a workstation
// that was in the import. One store serves all the sizes, and each import must come before its
// timing.
std::string macFor(size_t i) {
    return fmt::format("02:00:{:02X}:{:02X}:{:02X}:{:02X}", (i >> 24) & 0xff, (i >> 16) & 0xff, (i >> 8) & 0xff,
                       i & 0xff);
}

ConfigBackup inventory(size_t n) {
    ConfigBackup b;
    b.Global.DefaultServer = "rds.scuola.lan";
    KioskProfile gp = b.Global;
    gp.DefaultServer = "rds2.scuola.lan";
    for (int g = 0; g < 10; ++g) {
        GroupRecord rec;
        rec.Name = fmt::format("Aula {}", g);
        rec.ID = NormalizeGroupKey(rec.Name);
        // With the client rule below, all four combinations of custom settings occur: client 0 has
        // both, 1 neither, 2 only its group's, 3 only its own.
        rec.UseCustomConfig = g % 2 == 0;
        rec.PXEMode = "inherit";
        rec.Profile = gp;
        b.Groups[rec.ID] = rec;
    }
    for (size_t i = 0; i < n; ++i) {
        ClientRecord c;
        c.MAC = macFor(i + 1);
        c.Name = fmt::format("PC {}", i);
        c.Group = fmt::format("Aula {}", i % 10);
        c.PXEMode = "inherit";
        c.Custom = b.Global;
        c.UseCustomConfig = i % 3 == 0;
        c.HasLastUsed = true;
        c.LastUsedServer = "rds.scuola.lan";
        c.LastUsedUser = fmt::format("studente{}", i);
        c.LastIP = "10.0.0.1";
        c.LastSeen = "2026-12-20T10:00:00Z";
        b.Clients[c.MAC] = c;
    }
    return b;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/velmio-bench-resolve-XXXXXX";
    // mkdtemp overwrites the X's in place, so the template must be a writable array.
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    auto st = Store::NewStore(dir);
    if (!st.ok()) {
        fmt::print(stderr, "{}\n", st.error().text());
        return 1;
    }
    auto store = *st;

    fmt::print("{:>14} {:>14} {:>14} {:>12}\n", "workstations", "resolutions/s", "ms each", "config.json");
    for (size_t n : {100, 1000, 10000}) {
        auto r = store->ImportBackup(inventory(n));
        if (!r.ok()) {
            fmt::print(stderr, "{}\n", r.error().text());
            return 1;
        }
        auto size = std::filesystem::file_size(dir + "/config.json");
        using clock = std::chrono::steady_clock;
        auto start = clock::now();
        size_t done = 0;
        // At least 2 seconds and 20 resolutions per size.
        while (done < 20 || clock::now() - start < std::chrono::seconds(2)) {
            // The index wraps within 1 to n: with n = 100, call 100 asks for macFor(1) again.
            auto res = store->ResolveEffectiveConfigForNetwork(macFor(done % n + 1), "10.0.0.2", "", "1.0", "",
                                                               done % 2 == 0);
            if (res.revision.size() != 16) return 1;
            ++done;
        }
        // The clock is read again so that the last call is counted.
        double secs = std::chrono::duration<double>(clock::now() - start).count();
        fmt::print("{:>14} {:>14.0f} {:>14.3f} {:>10.1f}MB\n", n, done / secs, 1000 * secs / done,
                   size / 1048576.0);
    }
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
