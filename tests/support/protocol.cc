#include "support/protocol.h"

namespace dbtrawl::test {

ByteVec greeting(std::string_view version, uint32_t thread, uint64_t caps) {
    return hex("0a") + cstr(version) + le(thread, 4) + text("abcdefgh") + hex("00") +
           le(caps & 0xffff, 2) + hex("21") + le(0x0002, 2) + le((caps >> 16) & 0xffff, 2) +
           hex("15") + ByteVec(6, 0) + le(caps >> 32, 4) + text("ijklmnopqrst") + hex("00") +
           cstr("mysql_native_password");
}

ByteVec login_reply(std::string_view user, std::string_view db, uint64_t flags) {
    ByteVec b = le(flags & 0xffffffff, 4) + le(16777216, 4) + hex("21") + ByteVec(19, 0) +
                le(flags >> 32, 4) + cstr(user) + hex("14") + ByteVec(20, 0x5a);
    if (flags & 0x0008) b = b + cstr(db);
    return b + cstr("mysql_native_password");
}

ByteVec field_def(std::string_view db, std::string_view table, std::string_view name, uint8_t type,
                  uint32_t size, uint16_t flags) {
    return lenenc_str("def") + lenenc_str(db) + lenenc_str(table) + lenenc_str(table) +
           lenenc_str(name) + lenenc_str(name) + hex("0c 21 00") + le(size, 4) + ByteVec{type} +
           le(flags, 2) + hex("00 00 00");
}

ByteVec field_def_ext(std::string_view db, std::string_view table, std::string_view name,
                      uint8_t type, uint32_t size, uint16_t flags, const ByteVec& block) {
    return lenenc_str("def") + lenenc_str(db) + lenenc_str(table) + lenenc_str(table) +
           lenenc_str(name) + lenenc_str(name) + lenenc_int(block.size()) + block +
           hex("0c 21 00") + le(size, 4) + ByteVec{type} + le(flags, 2) + hex("00 00 00");
}

ByteVec ok_packet(uint64_t affected, uint64_t insert_id, uint16_t status, uint16_t warnings) {
    return hex("00") + lenenc_int(affected) + lenenc_int(insert_id) + le(status, 2) +
           le(warnings, 2);
}

ByteVec end_packet(uint16_t status, uint16_t warnings) {
    return hex("fe") + le(warnings, 2) + le(status, 2);
}

ByteVec error_packet(uint16_t code, std::string_view state, std::string_view message) {
    return hex("ff") + le(code, 2) + text("#") + text(state) + text(message);
}

ByteVec ids_one_and_two() {
    return mysql_packet(1, hex("01")) + mysql_packet(2, field_def("shop", "t", "id", 3, 11)) +
           mysql_packet(3, end_packet()) + mysql_packet(4, hex("01 31")) +
           mysql_packet(5, hex("01 32")) + mysql_packet(6, end_packet());
}

ByteVec no_such_table() {
    return mysql_packet(1, error_packet(1146, "42S02", "Table 'shop.nope' doesn't exist"));
}

ByteVec ssl_request(uint32_t flags) {
    return le(flags, 4) + le(16777216, 4) + hex("21") + ByteVec(23, 0);
}

ByteVec insert_burst(int first, int n) {
    ByteVec b;
    for (int k = first; k < first + n; ++k)
        b = b + mysql_packet(0, command(3, "INSERT INTO t VALUES (" + std::to_string(k) + ")"));
    return b;
}

ByteVec insert_ok(int k) {
    return mysql_packet(1, ok_packet(1, static_cast<uint64_t>(k)));
}

ByteVec command(uint8_t cmd, std::string_view arg) {
    return ByteVec{cmd} + text(arg);
}

ByteVec prepare_ok(uint32_t stmt, uint16_t columns, uint16_t params, uint16_t warnings) {
    return hex("00") + le(stmt, 4) + le(columns, 2) + le(params, 2) + hex("00") + le(warnings, 2);
}

ByteVec execute(uint32_t stmt) {
    return hex("17") + le(stmt, 4) + hex("00") + le(1, 4);
}

ByteVec binlog_event(uint8_t type, uint32_t next_pos, const ByteVec& body, uint16_t flags) {
    return hex("a3 0b 2f 6b") + le(type, 1) + le(1, 4) + le(19 + body.size(), 4) + le(next_pos, 4) +
           le(flags, 2) + body;
}

} // namespace dbtrawl::test
