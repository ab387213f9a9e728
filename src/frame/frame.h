// Frame decoding: the link, IPv4 and TCP headers of each captured frame,
// the direction of its segment, and the connection record it belongs to.
#pragma once

#include <cstdint>

#include "conn/context.h"
#include "output/sink.h"

namespace dbtrawl {

// Largest frame the program captures and decodes.
constexpr uint32_t kSnapLen = 262144;

// Link types that frame decoding understands (libpcap DLT_ numbers).
bool link_type_supported(int dlt);
// The link type of the frames the context decodes.
void set_link_type(Context& ctx, int dlt);
// Decodes one captured frame: bytes are the captured bytes, wire_len its
// length on the wire, time_us its capture time (microseconds since the
// epoch).
void proc_frame(Context& ctx, Bytes frame, uint32_t wire_len, int64_t time_us = 0);
// The TCP ports of a frame of the current link type; false when it holds
// no TCP segment.
bool tcp_ports(Context& ctx, Bytes frame, uint32_t wire_len, uint16_t& sport, uint16_t& dport);
// A hash of the client end of the frame's connection (the same for both of
// its directions), so that a capture spread over several decoding threads
// gives every frame of a connection to one of them; 0 for a frame that
// proc_frame would not take as a segment of the port.
size_t frame_flow(Context& ctx, Bytes frame, uint32_t wire_len);
// What the choice of a frame's decoding thread reads of it: its connection's
// client end, the hash of frame_flow, its TCP flags and its direction.
struct FrameFlow {
    ClientAddr client;
    size_t hash = 0;
    uint8_t flags = 0;
    bool from_server = false;
};
// False for a frame that proc_frame would not take as a segment of the
// port; its hash is still frame_flow's (0 when it holds no TCP segment).
bool frame_flow(Context& ctx, Bytes frame, uint32_t wire_len, FrameFlow& flow);

} // namespace dbtrawl
