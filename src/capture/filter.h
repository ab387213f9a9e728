// The filter text: the program given to libpcap for the port and the
// expression after the interface or file.
#pragma once

#include <pcap/pcap.h>

#include "command_line/command_line.h"
#include "conn/context.h"

namespace dbtrawl {

// The filter program, freed with the handle's lifetime.
struct Filter {
    bpf_program prog{};
    bool compiled = false;
    // Live capture's kernel filter while it also counts the other ports.
    bpf_program wide{};
    bool wide_compiled = false;
    Filter() = default;
    // A copy would free the program twice.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter() {
        if (compiled) pcap_freecode(&prog);
        if (wide_compiled) pcap_freecode(&wide);
    }
};

// A capture file's filter is applied by take_frame rather than by libpcap,
// so that the frames it rejects can still tell which ports the file holds;
// so is a live capture's while its kernel filter passes every TCP frame.
extern const bpf_program* file_filter;

// Compiles the filter into f and installs it on h (on a file: as
// file_filter; live and widened: the kernel's passes every TCP frame
// besides, and the filter is file_filter); false (said) when libpcap
// refuses it.
bool install_filter(Context& ctx, pcap_t* h, Filter& f, const ParseResult& r, bpf_u_int32 mask,
                    bool widened = false);
// Another ring of the same live capture: the program installed on the
// first; false (said) when libpcap refuses it.
bool share_filter(Context& ctx, pcap_t* h, Filter& f, const ParseResult& r);

} // namespace dbtrawl
