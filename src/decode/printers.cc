// Texts several decoders share: a command's argument and the flag lists.
#include <algorithm>
#include <array>

#include "decode/decode.h"
#include "text/shown.h"

namespace dbtrawl {

std::string_view whole_arg(Bytes pkt) {
    Bytes arg = pkt.empty() ? Bytes{} : pkt.subspan(1);
    if (!pkt.empty() && pkt[0] == COM_FIELD_LIST) arg = Cursor(arg).cstr();
    return as_text(arg);
}

std::string_view get_arg(Bytes pkt, bool& cut) {
    const std::string_view whole = whole_arg(pkt);
    return arg_text(Bytes(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()), cut);
}

std::string_view shown_command_text(const Packet& p, uint8_t command, std::string_view text) {
    thread_local std::string scratch;
    const Charset set = p.conn.encoding.set;
    if (command == COM_QUERY || command == COM_PREPARE)
        return shown_statement(p.ctx.op, set, text, scratch);
    return to_utf8(set, text, scratch);
}

void ask_for_charset(conn_tag& t, Charset set) {
    t.encoding.asking = true;
    t.encoding.asked = set;
}

std::string_view arg_text(Bytes arg, bool& cut) {
    cut = arg.size() > kMaxShown;
    arg = arg.first(std::min(arg.size(), kMaxShown));
    return std::string_view(reinterpret_cast<const char*>(arg.data()), arg.size());
}

namespace {

struct FlagName {
    uint32_t bit;
    std::string_view text;
};

constexpr std::array<FlagName, 10> kStatusFlags{{
    {0x0001, "Transaction started, "},
    {0x0002, "Auto-commit, "},
    {0x0004, "More results, "},
    {0x0008, "Next query, "},
    {0x0010, "No good index used, "},
    {0x0020, "No index used, "},
    {0x0040, "Cursor ready, "},
    {0x0080, "Last row sent, "},
    {0x0100, "DB dropped, "},
    {0x0200, "No backslash escapes"},
}};

constexpr std::array<FlagName, 18> kCapFlags{{
    {0x00001, "Long password, "},
    {0x00002, "Found rows, "},
    {0x00004, "Get all column flags, "},
    {0x00008, "Connect w/DB, "},
    {0x00010, "No schema, "},
    {0x00020, "Compression, "},
    {0x00040, "ODBC client, "},
    {0x00080, "LOAD DATA LOCAL, "},
    {0x00100, "Ignore space, "},
    {0x00200, "4.1 protocol, "},
    {0x00400, "Interactive, "},
    {0x00800, "SSL, "},
    {0x01000, "Ignore SIGPIPE, "},
    {0x02000, "Transactions, "},
    {0x04000, "Reserved, "},
    {0x08000, "4.1 authentication, "},
    {0x10000, "Multi-statements, "},
    {0x20000, "Multi-results"},
}};

template <size_t N>
void print_flags(Context& ctx, std::string_view lead, const std::array<FlagName, N>& names,
                 uint32_t word) {
    Sink& o = ctx.out;
    o.put(lead);
    for (const FlagName& f : names)
        if (word & f.bit) o.put(f.text);
    o.put(')');
}

} // namespace

void unmask_status(Context& ctx, uint16_t status) {
    print_flags(ctx, "(Status: ", kStatusFlags, status);
}
void unmask_caps(Context& ctx, uint32_t caps) {
    print_flags(ctx, "(Caps: ", kCapFlags, caps);
}

} // namespace dbtrawl
