#include "capture/filter.h"

#include <string>

#include "capture/source.h"

namespace dbtrawl {

const bpf_program* file_filter = nullptr;

namespace {

// The program given to libpcap for "port N". libpcap's port test reads only
// IPv6's own next-header field, so IPv6 frames whose TCP header lies behind
// extension headers pass too (frame decoding checks their port), and in
// Ethernet capture files the same behind one or two VLAN tags: live capture
// on Linux sees frames after the kernel took their tags off, and a Linux
// cooked capture (the "any" interface) has no tags that a filter can read.
// An expression after the interface or file is repeated behind each VLAN
// tag, since libpcap reads everything after "vlan" one tag further in.
std::string filter_program(const ParseResult& r, bool tagged) {
    std::string plain =
        "(" + r.port_filter + " or (ip6 and (ip6[6] = 0 or ip6[6] = 43 or ip6[6] = 60)))";
    if (!r.expression.empty()) plain = "(" + plain + " and (" + r.expression + "))";
    if (!tagged) return plain;
    return plain + " or (vlan and (" + plain + " or (vlan and " + plain + ")))";
}

} // namespace

bool install_filter(Context& ctx, pcap_t* h, Filter& f, const ParseResult& r, bpf_u_int32 mask,
                    bool widened) {
    const bool file = pcap_file(h) != nullptr;
    const std::string program = filter_program(r, file && pcap_datalink(h) == DLT_EN10MB);
    if (pcap_compile(h, &f.prog, program.c_str(), 0, mask) == -1) {
        print_line(ctx, "Couldn't parse filter " + r.filter + ": " + pcap_geterr(h));
        return false;
    }
    f.compiled = true;
    if (file) {
        file_filter = &f.prog;
        return true;
    }
    if (widened) {
        const std::string wide = "tcp or (" + program + ")";
        f.wide_compiled = pcap_compile(h, &f.wide, wide.c_str(), 0, mask) == 0;
        if (f.wide_compiled && pcap_setfilter(h, &f.wide) == 0) {
            file_filter = &f.prog;
            return true;
        }
    }
    if (pcap_setfilter(h, &f.prog) == -1) {
        print_line(ctx, "Couldn't install filter " + r.filter + ": " + pcap_geterr(h));
        return false;
    }
    return true;
}

bool share_filter(Context& ctx, pcap_t* h, Filter& f, const ParseResult& r) {
    bpf_program* installed = file_filter == &f.prog ? &f.wide : &f.prog;
    if (pcap_setfilter(h, installed) == -1) {
        print_line(ctx, "Couldn't install filter " + r.filter + ": " + pcap_geterr(h));
        return false;
    }
    return true;
}

} // namespace dbtrawl
