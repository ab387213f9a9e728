// The program's own reader of classic pcap files against libpcap's on the
// same bytes: any record, end or message of the one that the other does not
// give is a fault.
#include <cstdlib>
#include <span>

#include "testing/two_reads.h"

using namespace dbtrawl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const frames::TwoReads two = frames::read_both_ways(std::span<const uint8_t>(data, size));
    if (!two.taken) return 0;
    if (two.reader.records != two.libpcap.records || two.reader.end != two.libpcap.end ||
        two.reader.error != two.libpcap.error)
        std::abort();
    return 0;
}
