// A capture file read by libpcap and by the program's own reader of
// classic pcap files, for the tests and the fuzz target that hold the one
// to the other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dbtrawl::frames {

struct RecordsRead {
    std::vector<std::string> records; // "sec.usec caplen/len bytes" each
    int end = 0;                      // 0: the end of the file, -1: an error
    std::string error;
};

struct TwoReads {
    bool opened = false; // libpcap opened the file
    bool taken = false;  // the program's reader took it over
    RecordsRead libpcap;
    RecordsRead reader;
};

// readers: threads of the program's reader that read the file ahead (none:
// it reads each block as its records are walked).
TwoReads read_both_ways(std::span<const uint8_t> file, unsigned readers = 0);

} // namespace dbtrawl::frames
