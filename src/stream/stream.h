// The TCP stream layer, between frame decoding and the connection: each
// direction of a connection is put in sequence order. Bytes delivered once
// are never delivered again (a retransmission, whole or in part), a segment
// that comes early is held until the bytes in front of it arrive, and bytes
// the capture will never deliver become a gap. The stream hands ordered
// bytes, one segment at a time, and gaps to the connection's sink, which
// decides what they mean. A direction ends at its FIN, reached in sequence
// order; the connection ends when both have, or at an RST.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conn/context.h"
#include "conn/record.h"
#include "conn/table.h"
#include "output/sink.h"

namespace dbtrawl {

enum TcpFlags : uint8_t { TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_ACK = 0x10 };

// One TCP segment of a connection, as frame decoding read it: its place in
// the stream, its flags, its payload and when it was captured.
struct TcpSegment {
    uint8_t origin = 0;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    Bytes payload;
    // Bytes of the payload the capture did not keep (its snapshot length
    // was too small for the frame).
    uint32_t cut = 0;
    uint16_t ip_len = 0;
    uint16_t ip_id = 0;
    // Capture time, microseconds since the epoch.
    int64_t time = 0;
};

// A run of ordered bytes of one direction (a segment, or what is new of
// it), with the capture time of the segment that brought it and what its
// headers said.
struct StreamBytes {
    Bytes bytes;
    int64_t time = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    uint16_t ip_len = 0;
    uint16_t ip_id = 0;
};

// The stream's sink, which the connection provides (connection/
// connection.cc): per direction, ordered bytes, n bytes lost (at the
// capture time of the segment that showed it), and the end of the
// direction's stream (its FIN reached, or the connection ends).
void on_bytes(Context& ctx, conn_tag& t, uint8_t dir, const StreamBytes& bytes);
void on_gap(Context& ctx, conn_tag& t, uint8_t dir, uint32_t n, int64_t time);
void on_end(Context& ctx, conn_tag& t, uint8_t dir, int64_t time);

// Memory held per direction (bytes and what keeping them costs) while the
// bytes in front of them are missing; past it (or past the memory budget of
// packets in progress) the missing bytes are taken for lost.
constexpr size_t kHeldLimit = 8 << 20;

// With --tcp-ctrl, "PREFIX TCP retransmission, N bytes": a segment whose
// bytes all came before.
void show_retransmission(Context& ctx, const ClientAddr& client, const TcpSegment& s);

// "PREFIX TLS data, N bytes": a segment of a decrypted TLS connection
// released by its quit, which ends the TLS session the quit was sent in
// (close_notify alerts), of no new connection.
void show_closing_tls(Context& ctx, const ClientAddr& client, const TcpSegment& s);

// A segment of a connection released lately that brings no byte beyond
// where its stream had got to: sent again after the quit or the FIN, it
// belongs to no new connection. Only bytes up to 1 GiB behind count; a
// segment from further back begins a new connection on the same port.
constexpr int32_t kLateWindow = 1 << 30;
bool is_late_segment(const ClosedStreams& closed, const TcpSegment& s);

// "(IP len N id N TCP seq N ack N) ".
void print_net_hdrs(Context& ctx, uint16_t ip_len, uint16_t ip_id, uint32_t seq, uint32_t ack);

// Takes one segment of the connection: its acknowledgement first (which may
// show that the capture missed bytes of the other direction), then its
// payload, which is delivered, held or dropped. A FIN is a place in the
// stream like a byte: the direction ends when the bytes in front of it
// have come, or were reported lost (the peer acknowledged past them).
void stream_segment(Context& ctx, conn_tag& t, const TcpSegment& s);

// Both directions have reached their FIN: TCP has closed the connection.
bool streams_ended(const conn_tag& t);

// The connection ends (an RST, the idle release, the end of the capture) at
// capture time now: what is still missing in front of held bytes or of a
// FIN is a gap, the held bytes are delivered, and each direction's end is
// reported.
void stream_end(Context& ctx, conn_tag& t, int64_t now);

} // namespace dbtrawl
