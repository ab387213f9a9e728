// The capture source: the pcap handle of an interface or a capture file,
// what the capture thread does with each frame before it is decoded, and
// the hints on standard error about what the capture held.
#pragma once

#include <cstdint>
#include <memory>
#include <pcap/pcap.h>
#include <string>

#include "command_line/command_line.h"
#include "conn/context.h"

namespace dbtrawl {

struct PcapClose {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

// The capture being read, which a signal breaks off.
extern pcap_t* active_handle;
// While decoding threads run, the output is theirs.
extern bool decoding_apart;

// The filter of a file, the counts, the saved file; false for a frame
// filtered out.
bool take_frame(Context& ctx, const pcap_pkthdr* h, const u_char* bytes);
// The capture time of a frame in microseconds since 1970.
int64_t frame_time(const Options& op, const pcap_pkthdr* h);
// A line of the program's own, not a record.
void print_line(Context& ctx, const std::string& s);
PcapHandle open_live(const char* dev, char* errbuf, int& rc);
// The link type of the capture, set for frame decoding; false (said) when
// frame decoding cannot read it.
bool check_link_type(Context& ctx, pcap_t* h, const char* what, const char* name);
// A capture that saw no frame of the port: the usual reason, or the TCP
// ports a file holds.
void note_nothing_seen_live(const ParseResult& r);
void note_nothing_seen_in_file(const ParseResult& r);
// A capture file or pipe ("-": standard input) read through a large buffer;
// a pipe that has nothing more for now writes out o first.
PcapHandle open_file(Sink& o, const char* path, char* errbuf);

} // namespace dbtrawl
