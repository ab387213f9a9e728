// --write-decrypted FILE: every connection of the port again, as plain
// MySQL over TCP. A plain connection's bytes go in as they came; a
// connection whose TLS is decrypted has its records replaced by their
// plaintext, its SSL request left out and its login renumbered, so that
// the file reads as a login that never asked for TLS; one that cannot be
// decrypted keeps its SSL request and loses its TLS records.
//
// Each frame is made anew (Ethernet, IPv4 or IPv6, TCP, checksums
// computed) with the connection's addresses and ports, at the capture time
// of the bytes it carries. Each direction's sequence numbers count the
// bytes written (and those the capture lost, which show as the same gap),
// and every acknowledgement is the other direction's bytes written so far:
// both agree whatever the plaintext's length. The SYNs keep their numbers;
// FINs and RSTs come where their direction's bytes end.
//
// What each connection's frames have come to is kept per decoding thread:
// a connection is always decoded by the same one.
#pragma once

#include <cstdint>
#include <pcap/pcap.h>

#include "conn/context.h"
#include "conn/record.h"
#include "output/sink.h"

namespace dbtrawl {

// Where the frames go (null: nowhere, and nothing is kept). Whoever opens
// the file hands it over before the capture and takes it back after.
void write_decrypted_to(pcap_dumper_t* to);
bool writing_decrypted();
// Writes out what the file holds; false when that failed.
bool flush_decrypted();

// What frame decoding read of a segment of the port.
struct SegmentHead {
    ClientAddr client;
    ClientAddr server; // its port the configured one
    uint8_t origin = 0;
    uint8_t flags = 0;
    uint32_t seq = 0;
    uint32_t ack = 0;
    bool data = false;
    int64_t time = 0;
};
// Before the segment goes to its connection: a SYN is written as it came.
void begin_written_segment(Context& ctx, const SegmentHead& s);
// After it went: an RST is written, a FIN that no connection will take
// (followed: the connection is still followed, and its stream writes the
// FIN when it reaches it; it is not after a quit, say), an acknowledgement
// that acknowledges more than the direction's last one did.
void end_written_segment(Context& ctx, const SegmentHead& s, bool followed);

// The connection's next bytes of the direction, in order, as plain MySQL.
void write_bytes(Context& ctx, const ClientAddr& client, uint8_t dir, Bytes bytes, int64_t time);
// n bytes of the direction the capture lost: a hole in the file too.
void write_gap(const ClientAddr& client, uint8_t dir, uint32_t n);
// The direction's stream is over (fin: at its FIN, which is written).
void write_end(Context& ctx, const ClientAddr& client, uint8_t dir, bool fin, int64_t time);

// The client's segment that asked for TLS (its SSL request): held until
// the connection is known to be decrypted or not.
void hold_ssl_request(Context& ctx, const ClientAddr& client, Bytes bytes, int64_t time);
// The connection's records are decrypted: the SSL request is left out, the
// login packets inside are numbered as in a plain login and the login
// reply no longer asks for SSL.
void tls_decrypted(const ClientAddr& client);
// ... they are not: the SSL request is written, its records left out.
void tls_opaque(Context& ctx, const ClientAddr& client);

} // namespace dbtrawl
