// Time of one save of config.json and of one workstation-sized change (an
// administrator update of one record, which saves the whole document as a
// workstation contact does) for inventories of 100, 1,000 and 10,000
// workstations, and of one PXE contact (TouchPXEBoot); with and without the
// flush to stable storage. Also the cost of the two encoders alone. Prints
// medians in milliseconds.
#include "platform/fs.hpp"
#include "platform/json_text.hpp"
#include "store/records_json.hpp"
#include "store/store.hpp"
#include "store_fixture_doc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

using namespace velmio;
namespace fs = std::filesystem;

namespace {

// Times each operation over a number of rounds and takes the middle sample, so a few slow rounds
// don't shift the result. For each size, main writes a generated document to its own directory,
// opens a store on it, and times the two encoders on the document in memory. It then runs the same
// three store operations twice, first with the durable flush off and then with it on. The document
// must be on disk before the store opens, and the flush setting must be changed before the rounds
// it applies to.
double medianMs(int rounds, const std::function<void(int)>& op) {
    std::vector<double> t;
    t.reserve(size_t(rounds));
    for (int r = 0; r < rounds; ++r) {
        auto a = std::chrono::steady_clock::now();
        op(r);
        auto b = std::chrono::steady_clock::now();
        t.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string base = argc > 1 ? argv[1] : (fs::temp_directory_path() / "velmio-bench-store").string();
    std::printf("%-8s %9s %9s %9s %9s %9s %11s %11s %11s %9s\n", "clients", "encText", "encValue", "save",
                "change", "contact", "save+sync", "change+sync", "contact+sync", "bytes");
    for (int n : {100, 1000, 10000}) {
        std::string dir = base + "/n" + std::to_string(n);
        // Clears what an interrupted run may have left, so the store starts from the generated
        // document alone.
        fs::remove_all(dir);
        fs::create_directories(dir);
        persistedData doc = benchdoc::makeDocument(n);
        {
            // The inner block closes the stream, and so writes out its buffer, before the store
            // opens the file.
            std::ofstream out(dir + "/config.json", std::ios::binary);
            out << toJSONText(doc, true) << '\n';
        }
        auto opened = Store::NewStore(dir);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().text().c_str());
            return 1;
        }
        auto store = opened.value();
        // Both counts are odd, so the median is a real middle sample: index 7 of 15, or 20 of 41.
        const int rounds = n >= 10000 ? 15 : 41;
        // The extra byte is the newline written after the text.
        size_t bytes = toJSONText(doc, true).size() + 1;

        double encText = medianMs(rounds, [&](int) { (void)toJSONText(doc, true); });
        double encValue = medianMs(rounds, [&](int) { (void)json::encodeIndented(toJSON(doc)); });

        ClientRecord edited = *doc.Clients.at(benchdoc::macFor(n / 2));
        auto change = [&](int r) {
            // The round number makes the note differ from the previous one. The second pass starts
            // again at "giro 0", which still differs from the last note of the first pass.
            edited.Notes = fmt::format("giro {}", r);
            if (Error e = store->UpsertClientAdmin(edited)) {
                std::fprintf(stderr, "%s\n", e.text().c_str());
                std::exit(1);
            }
        };
        auto save = [&](int) {
            // The language is the same in every round, so repeated calls bring no new value.
            if (Error e = store->SetConsoleLanguage("it")) {
                std::fprintf(stderr, "%s\n", e.text().c_str());
                std::exit(1);
            }
        };
        // A booting workstation: the PXE answer records the contact and saves.
        const std::string contactMAC = benchdoc::macFor(n / 3);
        // The contact uses workstation n / 3 and the change n / 2, so for n = 100 they touch
        // records 33 and 50.
        auto contact = [&](int) { store->TouchPXEBoot(contactMAC, "UEFI 64-bit", "10.9.8.7"); };
        platform::setDurableFlush(false);
        double saveMs = medianMs(rounds, save);
        double changeMs = medianMs(rounds, change);
        double contactMs = medianMs(rounds, contact);
        platform::setDurableFlush(true);
        double saveSync = medianMs(rounds, save);
        double changeSync = medianMs(rounds, change);
        double contactSync = medianMs(rounds, contact);
        std::printf("%-8d %9.3f %9.3f %9.3f %9.3f %9.3f %11.3f %11.3f %11.3f %9zu\n", n, encText, encValue, saveMs,
                    changeMs, contactMs, saveSync, changeSync, contactSync, bytes);
        fs::remove_all(dir);
    }
    std::printf("(median ms; encText = direct text writer used by the save, encValue = through JSON values;\n"
                " save = a save with no change, change = an administrator update of one workstation,\n"
                " contact = TouchPXEBoot of one workstation; +sync = with the flush to stable storage)\n");
    return 0;
}
