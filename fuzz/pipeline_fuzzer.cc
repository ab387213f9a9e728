// A conversation of many segments over up to 256 client connections, through
// the whole pipeline: the connection table, reassembly of packets split
// over segments, the state machine and the decoders, with hang-ups between
// segments.
//
// Input: option bits (see OptionBit), then records. A record is a kind byte,
// a connection number, a 16-bit little-endian payload length and the
// payload. Kind 0xff is a hang-up (and has no more bytes); otherwise bit 0
// marks a segment from the server and bits 1 to 3 add FIN, RST and SYN.
// Bits 4 to 7 trouble the TCP stream as networks and captures do: bit 4
// sends the payload again at the sequence number of the one before (a
// retransmission, whole or in part), bit 5 leaves a hole of 64 bytes in
// front of it (held, or a gap), bit 6 acknowledges 32 bytes of the other
// direction that were never sent (the capture missed them), bit 7 cuts the
// last 8 bytes off the captured frame (a snapshot length too small).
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
    TestContext& tc = fuzz::fuzz_context();
    fuzz::Input in(data, size);
    fuzz::fresh_state();
    fuzz::set_options(in.u8());
    uint32_t seq[256][2] = {};
    uint32_t sent_before[256][2] = {};
    while (in.left() > 0) {
        uint8_t kind = in.u8();
        if (kind == kHangUp) {
            hang_up(tc.ctx);
        } else {
            uint8_t conn = in.u8();
            Bytes payload = in.take(in.u16());
            const auto port = static_cast<uint16_t>(40000 + conn);
            const bool from_server = (kind & 1) != 0;
            frames::Segment s = from_server ? frames::from_server(port) : frames::from_client(port);
            s.flags = tcp_flags(kind);
            payload = payload.first(std::min(payload.size(), frames::kMaxPayload));
            uint32_t& next = seq[conn][from_server];
            uint32_t& last = sent_before[conn][from_server];
            if (kind & 0x20) next += 64;
            s.seq = (kind & 0x10) ? next - last : next;
            if (!(kind & 0x10)) {
                next += static_cast<uint32_t>(payload.size());
                last = static_cast<uint32_t>(payload.size());
            }
            s.ack = seq[conn][!from_server] + ((kind & 0x40) ? 32 : 0);
            fuzz::ByteVec frame = frames::ether_frame(s, payload);
            const auto wire_len = static_cast<uint32_t>(frame.size());
            if ((kind & 0x80) && !payload.empty())
                frame.resize(frame.size() - std::min<size_t>(8, payload.size()));
            proc_frame(tc.ctx, Bytes(frame), wire_len);
        }
        // Signals act between frames: whatever came before must be whole lines.
        std::string text = fuzz::take_output();
        fuzz::check_terminal_safe(text);
        fuzz::check_ends_line(text);
    }
    return 0;
}
