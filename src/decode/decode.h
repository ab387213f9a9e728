// The message decoders. Each pkt_ function is a handler: it takes one packet
// body (never empty), prints the message's text without ending the line and
// returns 1, or prints nothing and returns 0 when the packet is not its kind.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "decode/wire.h"
#include "output/sink.h"

namespace dbtrawl {

// Handshake.
int pkt_handshake_server(Bytes pkt);
int pkt_handshake_client(Bytes pkt);

// Client commands.
extern const std::array<std::string_view, 30> command_name;
int pkt_com_x(Bytes pkt);
int pkt_com_x_string(Bytes pkt);
int pkt_com_x_int(Bytes pkt);
int pkt_stmt_execute(Bytes pkt);

// Server replies.
int pkt_ok(Bytes pkt);
int pkt_end(Bytes pkt);
int pkt_error(Bytes pkt);
int pkt_string(Bytes pkt);
int pkt_n_fields(Bytes pkt);
int pkt_stmt_meta(Bytes pkt);

// Column definitions and text rows.
std::string_view get_field_type(uint8_t type);
int pkt_field(Bytes pkt);
int pkt_row(Bytes pkt);

// Binary rows. The converters write a counted string (length byte, text) at
// out and return the bytes written.
int pkt_binary_row(Bytes pkt);
int convert_binary_number(Bytes value, uint16_t flags, int size, uint8_t* out);
int convert_binary_time(Bytes value, uint8_t* out);
int convert_binary_datetime(Bytes value, uint8_t* out);

} // namespace dbtrawl
