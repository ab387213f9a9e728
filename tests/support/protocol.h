// Builders of MySQL message bodies, so that a test says what it sends
// ("greeting, login as app to shop, OK") and these make the bytes.
#pragma once

#include <string_view>

#include "support/builders.h"

namespace dbtrawl::test {

// Server greeting, protocol 10, with the given version, thread id and
// capability word (the low 16 bits and the upper 16 bits go where the
// protocol puts them).
// MariaDB's extended capabilities (bits 32 and up) go in the last 4 bytes of
// the reserved filler.
ByteVec greeting(std::string_view version = "10.11.6-MariaDB", uint32_t thread = 5,
                 uint64_t caps = 0xf7fe);
// Client login reply in the 4.1 layout: flags, max packet 16 MiB, user,
// 20 bytes of authentication data, database when flags ask for it.
// MariaDB's extended capabilities (bits 32 and up) go in bytes 28 to 31.
ByteVec login_reply(std::string_view user = "app", std::string_view db = "shop",
                    uint64_t flags = 0x000fa68d);
// The client's SSL request: the login reply's first 32 bytes alone, with
// CLIENT_SSL among the flags; TLS follows it.
ByteVec ssl_request(uint32_t flags = 0x000fae8d);
// A burst of pipelined commands as one run of bytes: n packets of
// INSERT INTO t VALUES (k), k from first on; and the OK that answers the
// k-th (one row affected, insert id k).
ByteVec insert_burst(int first, int n);
ByteVec insert_ok(int k);
// Column definition in the 4.1 layout.
ByteVec field_def(std::string_view db, std::string_view table, std::string_view name, uint8_t type,
                  uint32_t size, uint16_t flags = 0);
// The same with MariaDB's extended metadata block after the physical column
// name (its content without the length).
ByteVec field_def_ext(std::string_view db, std::string_view table, std::string_view name,
                      uint8_t type, uint32_t size, uint16_t flags, const ByteVec& block);
ByteVec ok_packet(uint64_t affected = 0, uint64_t insert_id = 0, uint16_t status = 0x0002,
                  uint16_t warnings = 0);
ByteVec end_packet(uint16_t status = 0x0002, uint16_t warnings = 0);
ByteVec error_packet(uint16_t code, std::string_view state, std::string_view message);
// The reply to SELECT id FROM t of schema shop: its column, then rows 1
// and 2 (packets 1 to 6).
ByteVec ids_one_and_two();
// The reply to a statement on shop.nope, a table the server does not have.
ByteVec no_such_table();
ByteVec command(uint8_t cmd, std::string_view arg = {});
// Reply to COM_PREPARE.
ByteVec prepare_ok(uint32_t stmt, uint16_t columns, uint16_t params, uint16_t warnings = 0);
// COM_EXECUTE with no parameters.
ByteVec execute(uint32_t stmt);
// A binlog event of server 1 without checksum: the 19-byte header (a fixed
// timestamp, the type, server id 1, the size, the position after the
// event, the flags), then the body.
ByteVec binlog_event(uint8_t type, uint32_t next_pos, const ByteVec& body, uint16_t flags = 0);

} // namespace dbtrawl::test
