// Replay driver for fuzz targets when libFuzzer is not used: feeds every file
// of the corpus folders given on the command line, then a bounded number of
// pseudo-random mutations of them, to LLVMFuzzerTestOneInput. A crash or a
// sanitizer report fails the CTest case.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> corpus;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p, ec)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p, ec)) {
                if (!e.is_regular_file()) continue;
                std::ifstream in(e.path(), std::ios::binary);
                corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        } else if (std::filesystem::is_regular_file(p, ec)) {
            std::ifstream in(p, std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    corpus.emplace_back();
    for (auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());

    std::mt19937_64 rng(20261221);
    const int rounds = 20000;
    for (int r = 0; r < rounds; ++r) {
        std::string s = corpus[rng() % corpus.size()];
        int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            switch (rng() % 5) {
            case 0: if (!s.empty()) s[rng() % s.size()] = char(rng()); break;
            case 1: if (!s.empty()) s.resize(rng() % s.size()); break;
            case 2: s.insert(s.begin() + (s.empty() ? 0 : rng() % s.size()), char(rng())); break;
            case 3: if (!s.empty()) { size_t a = rng() % s.size(); s.insert(a, s.substr(a, rng() % 64)); } break;
            case 4: if (!s.empty()) s[rng() % s.size()] ^= char(1u << (rng() % 8)); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    std::printf("replayed %zu corpus inputs and %d mutations\n", corpus.size(), rounds);
    return 0;
}
