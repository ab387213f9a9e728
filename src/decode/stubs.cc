// Temporary stand-ins while the decoders are being written.
#include "decode/decode.h"

#define STUB __attribute__((weak))
namespace dbtrawl {
STUB int pkt_handshake_server(Bytes) { return 0; }
STUB int pkt_handshake_client(Bytes) { return 0; }
STUB extern const std::array<std::string_view, 30> command_name{};
STUB int pkt_com_x(Bytes) { return 0; }
STUB int pkt_com_x_string(Bytes) { return 0; }
STUB int pkt_com_x_int(Bytes) { return 0; }
STUB int pkt_stmt_execute(Bytes) { return 0; }
STUB int pkt_ok(Bytes) { return 0; }
STUB int pkt_end(Bytes) { return 0; }
STUB int pkt_error(Bytes) { return 0; }
STUB int pkt_string(Bytes) { return 0; }
STUB int pkt_n_fields(Bytes) { return 0; }
STUB int pkt_stmt_meta(Bytes) { return 0; }
STUB std::string_view get_field_type(uint8_t) { return {}; }
STUB int pkt_field(Bytes) { return 0; }
STUB int pkt_row(Bytes) { return 0; }
STUB int pkt_binary_row(Bytes) { return 0; }
} // namespace dbtrawl
