// A conversation of many segments over up to 256 client connections, through
// the whole pipeline: the connection table, reassembly of packets split
// over segments, the state machine and the decoders, with hang-ups between
// segments.
//
// Input: option bits (see OptionBit), then records. A record is a kind byte,
// a connection number, a 16-bit little-endian payload length and the
// payload. Kind 0xff is a hang-up (and has no more bytes); otherwise bit 0
// marks a segment from the server and bits 1 to 3 add FIN, RST and SYN.
#include <algorithm>

#include "fuzz_support.h"

using namespace dbtrawl;

namespace {

constexpr uint8_t kHangUp = 0xff;

uint8_t tcp_flags(uint8_t kind) {
    uint8_t flags = 0x18; // PSH ACK
    if (kind & 0x02) flags |= 0x01;
    if (kind & 0x04) flags |= 0x04;
    if (kind & 0x08) flags |= 0x02;
    return flags;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::fresh_state();
    fuzz::set_options(in.u8());
    uint32_t seq[256][2] = {};
    while (in.left() > 0) {
        uint8_t kind = in.u8();
        if (kind == kHangUp) {
            hang_up();
        } else {
            uint8_t conn = in.u8();
            Bytes payload = in.take(in.u16());
            const auto port = static_cast<uint16_t>(40000 + conn);
            const bool from_server = (kind & 1) != 0;
            frames::Segment s = from_server ? frames::from_server(port) : frames::from_client(port);
            s.flags = tcp_flags(kind);
            uint32_t& next = seq[conn][from_server];
            s.seq = next;
            next += static_cast<uint32_t>(payload.size());
            fuzz::ByteVec frame = frames::ether_frame(
                s, payload.first(std::min(payload.size(), frames::kMaxPayload)));
            proc_frame(Bytes(frame), static_cast<uint32_t>(frame.size()));
        }
        // Signals act between frames: whatever came before must be whole lines.
        std::string text = fuzz::take_output();
        fuzz::check_terminal_safe(text);
        fuzz::check_ends_line(text);
    }
    return 0;
}
