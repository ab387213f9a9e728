// Runs a fuzz target's inputs once each without libFuzzer, so that the kept
// regressions and the seed corpus are checked by the ordinary test build (gcc,
// with or without the sanitizers) and not only by the clang fuzz build.
//
//   fuzz_replay_TARGET PATH...   a PATH is an input file or a folder of them
//
// A target's own checks abort on what they find, which fails the test; so
// does a path that cannot be read or a run that replayed nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak: most targets have no set-up of their own, and libFuzzer calls it only
// when it is there.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot open\n", file.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

// The files of a folder in name order, so that a failure comes back at the
// same input on every run.
std::vector<fs::path> files_in(const fs::path& dir, std::error_code& ec) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    size_t replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        std::error_code ec;
        std::vector<fs::path> files =
            fs::is_directory(path, ec) ? files_in(path, ec) : std::vector<fs::path>{path};
        if (ec) {
            std::fprintf(stderr, "%s: %s\n", argv[i], ec.message().c_str());
            ok = false;
            continue;
        }
        for (const fs::path& f : files) {
            if (!replay(f)) ok = false;
            ++replayed;
        }
    }
    std::printf("%zu inputs replayed\n", replayed);
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    return ok ? 0 : 1;
}
