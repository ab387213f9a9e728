// The authentication exchange, LOAD DATA LOCAL INFILE and MariaDB's progress
// reports: the conversations between a command and its final reply.
#include "decode/decode.h"

namespace dbtrawl {

namespace {

constexpr uint16_t kProgressCode = 0xffff;

void print_data_length(size_t n) {
    Sink& o = out();
    o.put(" <");
    o.num(n);
    o.put(n == 1 ? " byte>" : " bytes>");
}

} // namespace

// 0xfe, the plugin name and NUL, then the plugin's data. A bare 0xfe is the
// 4.1 server's request to use the old password scheme.
int pkt_auth_switch(Bytes pkt) {
    if (pkt[0] != kAuthSwitchMarker) return 0;
    Cursor c(pkt);
    c.skip(1);
    Sink& o = out();
    o.put("Auth switch request <plugin ");
    if (c.at_end()) {
        o.put("mysql_old_password>");
        return 1;
    }
    o.escaped(c.cstr());
    o.put('>');
    print_data_length(c.remaining());
    return 1;
}

// 0x01 and data of the plugin in use (a nonce, a public key, a status byte).
int pkt_auth_more(Bytes pkt) {
    if (pkt[0] != kAuthMoreMarker) return 0;
    out().put("Auth more data");
    print_data_length(pkt.size() - 1);
    return 1;
}

int pkt_auth_data(Bytes pkt) {
    out().put("Auth data");
    print_data_length(pkt.size());
    return 1;
}

// 0xfb and the name of the file the statement asked for.
int pkt_infile_request(Bytes pkt) {
    if (pkt[0] != kInfileMarker || pkt.size() < 2) return 0;
    out().put("LOCAL INFILE request: ");
    out().escaped(pkt.subspan(1));
    return 1;
}

int pkt_infile_data(Bytes pkt) {
    out().put("File data");
    print_data_length(pkt.size());
    return 1;
}

// 0xff, the code 0xffff, then a 1, the stage and the number of stages, the
// progress in thousandths of a percent (3 bytes) and the stage's name. Only a
// login that agreed on MARIADB_CLIENT_PROGRESS gets them; a code of 0xffff
// is no error of any server, so it is also taken as one when the login was
// not seen.
bool is_progress_report(const conn_tag& t, Bytes pkt) {
    if (pkt.size() < 3 || pkt[0] != kErrorMarker || (pkt[1] | pkt[2] << 8) != kProgressCode)
        return false;
    return !t.login.caps_known || agreed(t, MARIADB_CLIENT_PROGRESS);
}

void print_progress_report(Bytes pkt) {
    Cursor c(pkt);
    c.skip(4);
    uint8_t stage = 0;
    uint8_t stages = 0;
    c.u8(stage);
    c.u8(stages);
    auto progress = static_cast<uint32_t>(c.uint_partial(3));
    Bytes name = c.lenenc_str();
    Sink& o = out();
    o.put("Progress <stage ");
    o.num(stage);
    o.put(" of ");
    o.num(stages);
    o.put(' ');
    o.num(progress / 1000);
    o.put('.');
    o.num_pad(progress % 1000, 3);
    o.put("%> ");
    o.escaped(name);
}

} // namespace dbtrawl
