// Client commands: one command byte, then an argument whose form depends on
// the command (none, a text, a small integer, or the fields of COM_EXECUTE).
#include <algorithm>

#include "capture/capture.h"
#include "decode/decode.h"
#include "state/state.h"

namespace dbtrawl {

const std::array<std::string_view, 30> command_name{
    "SLEEP",       "QUIT",       "INIT_DB",     "QUERY",          "FIELD_LIST",     "CREATE_DB",
    "DROP_DB",     "REFRESH",    "SHUTDOWN",    "STATISTICS",     "PROCESSLIST",    "CONNECT",
    "KILL",        "DEBUG",      "PING",        "TIME",           "DELAYED_INSERT", "CHANGE_USER",
    "Binlog Dump", "Table Dump", "Connect Out", "Register Slave", "PREPARE",        "EXECUTE",
    "LONG_DATA",   "CLOSE_STMT", "RESET_STMT",  "Set option",     "FETCH",          "Error",
};

namespace {

// The commands each decoder serves. A decoder accepts a packet only in the
// row of its own command, so each row of the Sleep state sees its command.
constexpr std::array<uint16_t, 4> kBareCommands{COM_QUIT, COM_STATISTICS, COM_DEBUG, COM_PING};
constexpr std::array<uint16_t, 6> kTextCommands{COM_INIT_DB,   COM_QUERY,   COM_FIELD_LIST,
                                                COM_CREATE_DB, COM_DROP_DB, COM_PREPARE};
constexpr std::array<uint16_t, 3> kIntCommands{COM_KILL, COM_CLOSE_STMT, COM_REFRESH};

constexpr uint32_t kLastPrepared = 0xffffffff;

// An integer argument has 1 to 4 bytes.
constexpr size_t kMaxIntCommand = 5;

template <size_t N>
bool serves(const std::array<uint16_t, N>& commands, uint8_t command) {
    const uint16_t event = tag->event;
    return command == event && std::find(commands.begin(), commands.end(), event) != commands.end();
}

void print_command(uint8_t command) {
    Sink& o = out();
    o.put("COM_");
    o.put(command_name[command]);
}

} // namespace

int pkt_com_x(Bytes pkt) {
    if (pkt.size() > 1 || !serves(kBareCommands, pkt[0])) return 0;
    print_command(pkt[0]);
    if (pkt[0] == COM_QUIT) remove_tag(tag);
    return 1;
}

// The argument is shown up to its first NUL, so the column pattern that
// follows the table name of COM_FIELD_LIST is left out.
int pkt_com_x_string(Bytes pkt) {
    if (pkt.size() == 1 || !serves(kTextCommands, pkt[0])) return 0;
    print_command(pkt[0]);
    Sink& o = out();
    o.put(": ");
    o.escaped(get_arg(pkt));
    return 1;
}

// COM_KILL and COM_CLOSE_STMT carry a 4-byte id, COM_REFRESH one flag byte;
// any width from 1 to 4 bytes is read as a little-endian integer.
int pkt_com_x_int(Bytes pkt) {
    if (pkt.size() == 1 || pkt.size() > kMaxIntCommand || !serves(kIntCommands, pkt[0])) return 0;
    Cursor c(pkt);
    c.skip(1);
    print_command(pkt[0]);
    Sink& o = out();
    o.put(": ");
    uint64_t value = c.uint_partial(c.remaining());
    o.num(value);
    // A closed statement's columns are not needed any more.
    if (pkt[0] == COM_CLOSE_STMT) forget_stmt(*tag, static_cast<uint32_t>(value));
    return 1;
}

// COM_EXECUTE: 4-byte statement id, flags byte, 4-byte iteration count, then
// the parameters, which are not shown. A packet cut short is still shown,
// its missing bytes counting as zero.
int pkt_stmt_execute(Bytes pkt) {
    if (pkt[0] != COM_EXECUTE) return 0;
    Cursor c(pkt);
    c.skip(1);
    auto stmt_id = static_cast<uint32_t>(c.uint_partial(4));
    c.skip(1);
    auto iterations = static_cast<uint32_t>(c.uint_partial(4));
    // The statement id -1 stands for the statement prepared last (MariaDB's
    // execute-direct sends the prepare and its execute together).
    tag->exec_stmt = stmt_id == kLastPrepared ? tag->prep_stmt : stmt_id;

    print_command(COM_EXECUTE);
    Sink& o = out();
    o.put(" Statement ID ");
    o.num(stmt_id);
    o.put(" <iteration ");
    o.num(iterations);
    o.put('>');
    return 1;
}

} // namespace dbtrawl
