// Extracts the boot files of an ISO into a boot root and prints the time
// taken and the throughput over the bytes written, one line:
//   velmio <seconds> <bytes> <MB/s>
// Used by bench/iso_extract.sh beside xorriso and 7z.
#include "osimage/extract.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "uso: %s IMMAGINE.iso CARTELLA-PXEROOT\n", argv[0]);
        return 2;
    }
    uint64_t bytes = 0;
    std::string current;
    uint64_t currentDone = 0;
    auto progress = [&](const std::string& path, uint64_t done, uint64_t) {
        if (path != current) {
            bytes += currentDone;
            current = path;
        }
        currentDone = done;
    };
    auto start = std::chrono::steady_clock::now();
    auto version = velmio::ExtractPXEAssetsFromISO(argv[1], argv[2], progress);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bytes += currentDone;
    if (!version) {
        fmt::print(stderr, "errore: {}\n", version.error().text());
        return 1;
    }
    fmt::print("velmio {:.3f} {} {:.1f}\n", secs, bytes, double(bytes) / secs / 1e6);
    return 0;
}
