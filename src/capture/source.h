// The capture source: the pcap handle of an interface or a capture file,
// what the capture thread does with each frame before it is decoded, and
// the hints on standard error about what the capture held.
#pragma once

#include <cstdint>
#include <memory>
#include <pcap/pcap.h>
#include <span>
#include <string>
#include <vector>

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
int64_t frame_time(Context& ctx, const pcap_pkthdr* h);
// A line of the program's own, not a record.
void print_line(Context& ctx, const std::string& s);
// A kernel ring of the interface; rings: how many the capture opens, which
// share the memory of one (down to a floor).
PcapHandle open_live(const char* dev, char* errbuf, int& rc, unsigned rings = 1);
// On the loopback interface every frame passes the tap twice, going out and
// coming in, and libpcap throws the outgoing copy away: the kernel is told
// to keep it out of the ring instead. False when it cannot (before Linux
// 4.20), and libpcap goes on throwing it away.
bool ignore_outgoing(pcap_t* h);
// Several rings of one interface in a fanout group: the kernel hands each
// frame to one of them by its flow's hash, which is the same both ways, so
// that a connection's frames all reach one ring, in order. group: 0 for the
// first ring, which makes a new group and sets it; false when the kernel
// refuses. loopback: the group keeps the outgoing copy of each frame out
// (Linux 6.9 and later).
bool join_fanout(pcap_t* h, int& group, bool loopback);
// A ring hands the program a block of frames when the block fills or its
// time-out expires: every frame captured is readable this many
// milliseconds after its capture at the latest.
int held_block_ms();
// Throws away what the rings of a fanout group took before all of them had
// joined: until then, each took every frame.
void drain_rings(std::span<pcap_t* const> rings);
// The interface is a loopback one (lo): its clients may use a Unix socket.
bool loopback_interface(const char* dev);
// The link type of the capture, set for frame decoding; false (said) when
// frame decoding cannot read it.
bool check_link_type(Context& ctx, pcap_t* h, const char* what, const char* name);
// A live capture that has seen no frame of the port for this long says so
// then, once, besides at its end.
constexpr int kQuietSeconds = 10;
// What the hint of a live capture without a frame of the port says: on
// the loopback interface, the clients that use a Unix socket; on others,
// the TCP ports seen (in the first seconds counted, when the counting
// stopped then); for_seconds: said while the capture goes on.
struct NothingSeen {
    std::string dev;
    std::string filter;
    bool loopback = false;
    uint16_t port = 3306;
    const std::vector<uint64_t>* ports = nullptr; // frames by TCP port
    int for_seconds = 0;
    int counted_for_seconds = 0;
};
// Under the program's name.
std::string nothing_seen_live(std::string_view program, const NothingSeen& n);
// A live capture starts: the hints know its interface and filter; widened:
// the kernel's filter passes every TCP frame until the first of the port.
// rings: every ring of the capture, whose filters are narrowed together.
void watch_live(std::span<pcap_t* const> rings, const ParseResult& r, bool loopback, bool widened);
// Between two batches of a live capture. Once it has seen no frame of the
// port for kQuietSeconds: says so. After that, or once a frame of the port
// came, the kernel's filter passes the port's frames alone. Milliseconds
// until the note is due, or -1 when none is.
int note_quiet_live(Context& ctx);
// A capture that saw no frame of the port: the usual reason, or the TCP
// ports a file holds.
void note_nothing_seen_live(Context& ctx, const ParseResult& r);
void note_nothing_seen_in_file(Context& ctx, const ParseResult& r);
// Frames of the file read so far, of the port or not.
uint64_t records_read();
// A capture file that ends inside a record (libpcap's pcap_error says
// "truncated ..."): said on standard error with the frames read before it;
// false, and nothing said, for any other error.
bool note_cut_file(Context& ctx, const char* path, const std::string& pcap_error);
// A capture file or pipe ("-": standard input) read through a large buffer,
// a classic pcap file by the program's own reader (capture/file_reader.h);
// a pipe that has nothing more for now writes out o first.
PcapHandle open_file(Sink& o, const char* path, char* errbuf);
// One batch of the capture's frames to callback, with pcap_dispatch's
// return values: from the program's own reader of the file, else libpcap's.
int read_frames(pcap_t* h, pcap_handler callback, u_char* user);
// What the last read that failed says.
std::string read_error(pcap_t* h);
// The capture being read stops after the frame in hand (from a signal
// handler too).
void break_reading();

} // namespace dbtrawl
