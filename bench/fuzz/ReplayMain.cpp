// Runs a fuzz harness over kept inputs, for builds without libFuzzer (GCC, CI): every regular
// file in the folders given, in name order. A crash or a sanitizer report is the failure.
//   <harness>Replay FOLDER...
// A folder that does not exist holds nothing (crash fixtures come only with crashes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::error_code ec;
        if (!fs::is_directory(argv[i], ec)) continue;
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::directory_iterator(argv[i], ec)) {
            if (entry.is_regular_file(ec) && entry.path().filename().string().front() != '.')
                inputs.push_back(entry.path());
        }
        std::sort(inputs.begin(), inputs.end());
        for (const auto& input : inputs) {
            std::ifstream in(input, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            (void)LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                         bytes.size());
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    // An empty replay checks nothing: the corpus folder is missing or was not passed.
    return replayed > 0 ? 0 : 1;
}
