// dbtrawl-read on a capture file: the input is the file, pcap or pcapng,
// read with the options that print the most.
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "programs/program.h"

using namespace dbtrawl;

namespace {

// The file lives in memory; libpcap opens it by its name under /proc.
int capture_fd() {
    static int fd = [] {
        int f = memfd_create("capture", 0);
        if (f < 0) std::abort();
        return f;
    }();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = capture_fd();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    fuzz::fresh_state();
    std::string args[] = {"dbtrawl-read", "-v", "-t", "-s", "--net-hdrs", path};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                    args[3].data(), args[4].data(), args[5].data()};
    run_program(Program::file, 6, argv);

    std::string text = fuzz::take_output();
    fuzz::check_terminal_safe(text);
    fuzz::check_ends_line(text);
    return 0;
}
