// Writes the config.json of a data directory with n realistic workstations
// (bench/store_fixture_doc.hpp), for benchmarks that run the server itself:
//   bench_make_config <data-dir> <workstations>
// Prints the size of the file in bytes.
#include "store/records_json.hpp"
#include "store_fixture_doc.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    using namespace velmio;
    if (argc != 3) {
        std::fprintf(stderr, "uso: %s <cartella-dati> <postazioni>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/config.json";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << toJSONText(benchdoc::makeDocument(std::atoi(argv[2])), true) << '\n';
        if (!out) {
            std::fprintf(stderr, "scrittura di %s non riuscita\n", path.c_str());
            return 1;
        }
    }
    std::printf("%ju\n", uintmax_t(std::filesystem::file_size(path)));
    return 0;
}
