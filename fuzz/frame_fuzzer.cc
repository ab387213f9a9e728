// One captured frame through frame decoding, framing, the dispatcher and the
// decoders, on a fresh connection table.
//
// Input: option bits (see OptionBit), one byte of capture settings, then the
// frame as libpcap hands it over. Settings: the low two bits pick the link
// type (Ethernet, Linux cooked v1, v2), bit 2 makes the frame's length on
// the wire larger than what was captured, bit 3 beyond the snapshot length.
#include <pcap/dlt.h>

#include "fuzz_support.h"

using namespace dbtrawl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TestContext& tc = fuzz::fuzz_context();
    fuzz::Input in(data, size);
    fuzz::fresh_state();
    fuzz::set_options(in.u8());
    uint8_t settings = in.u8();
    static constexpr int kLinks[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_EN10MB};
    set_link_type(tc.ctx, kLinks[settings & 3]);
    Bytes frame = in.rest();
    auto wire_len = static_cast<uint32_t>(frame.size());
    if (settings & 4) wire_len += 1u + static_cast<uint32_t>(settings >> 4);
    if (settings & 8) wire_len += kSnapLen;

    proc_frame(tc.ctx, frame, wire_len);

    std::string text = fuzz::take_output();
    fuzz::check_terminal_safe(text);
    fuzz::check_ends_line(text);
    return 0;
}
