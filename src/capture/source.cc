#include "capture/source.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/if_packet.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture/file_reader.h"
#include "capture/filter.h"
#include "capture/save.h"
#include "capture/secrets.h"
#include "decrypted/decrypted.h"
#include "frame/frame.h"
#include "options/options.h"
#include "output/sink.h"

namespace dbtrawl {

namespace {

// Kernel ring for live capture. Frames reach the program when a block of the
// ring fills or its time-out expires, so a short time-out keeps sparse
// traffic prompt, and a large ring absorbs the bursts of a busy server.
constexpr int kBufferBytes = 64 << 20;
constexpr int kBlockTimeoutMs = 50;
// Rings of a fanout group share the memory of one, each down to this: a
// ring takes a share of the traffic, but a burst of one connection still
// lands in one ring.
constexpr int kLeastRingBytes = 16 << 20;

// What the capture held besides the frames decoded, for the hints on
// standard error when there is nothing to see.
struct Seen {
    uint64_t frames = 0;  // of the port
    uint64_t records = 0; // of the file, whatever their port
    bool cut_noted = false;
    bool time_noted = false;
    // Frames of each TCP port among those the filter rejected, while no
    // frame matched.
    std::vector<uint64_t> other_ports;
};
Seen seen;

// A live capture that has seen nothing of the port: what its hints say,
// and when the one that does not wait for the end is due.
struct LiveWatch {
    bool on = false;
    bool loopback = false;
    std::string dev;
    std::string filter;
    int64_t due_ms = 0; // CLOCK_MONOTONIC
    bool noted = false;
    // The kernel passes every TCP frame (to tell the ports seen) until a
    // frame of the port comes or the notice is out: on these rings.
    std::vector<pcap_t*> widened;
};
LiveWatch live_watch;

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// From then on the kernel passes the port's frames alone.
void narrow_live_filter() {
    if (live_watch.widened.empty() || file_filter == nullptr) return;
    for (pcap_t* ring : live_watch.widened)
        pcap_setfilter(ring, const_cast<bpf_program*>(file_filter));
    live_watch.widened.clear();
}

// The TCP ports of the frames the filter rejected, the most frequent
// first, after title ("TCP ports in it: 3307 (240 frames), ..."); none
// when there were none.
std::string port_list(const std::vector<uint64_t>& counts, const char* title, const char* none) {
    constexpr size_t kPortsShown = 5;
    std::vector<std::pair<uint64_t, unsigned>> ports;
    for (size_t p = 0; p < counts.size(); ++p)
        if (counts[p] != 0) ports.emplace_back(counts[p], static_cast<unsigned>(p));
    std::stable_sort(ports.begin(), ports.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string list;
    for (size_t i = 0; i < ports.size() && i < kPortsShown; ++i) {
        list += i == 0 ? title : ", ";
        list += std::to_string(ports[i].second) + " (" + std::to_string(ports[i].first) +
                (ports[i].first == 1 ? " frame)" : " frames)");
    }
    if (ports.size() > kPortsShown) list += ", ...";
    return list.empty() ? none : list;
}

void note_other_ports(Context& ctx, const pcap_pkthdr* h, const u_char* bytes) {
    uint16_t ports[2];
    if (!tcp_ports(ctx, Bytes(bytes, h->caplen), h->len, ports[0], ports[1])) return;
    if (seen.other_ports.empty()) seen.other_ports.resize(65536);
    ++seen.other_ports[ports[0]];
    if (ports[1] != ports[0]) ++seen.other_ports[ports[1]];
}

bool of_the_port(Context& ctx, const pcap_pkthdr* h, const u_char* bytes) {
    uint16_t ports[2];
    return tcp_ports(ctx, Bytes(bytes, h->caplen), h->len, ports[0], ports[1]) &&
           (ports[0] == ctx.op.port_num || ports[1] == ctx.op.port_num);
}

// Only a capture file can have been made with a smaller snapshot length
// than the program's own.
void note_cut_frame(Context& ctx, const pcap_pkthdr* h) {
    if (seen.cut_noted || h->caplen >= h->len) return;
    if (pcap_file(active_handle) == nullptr ||
        pcap_snapshot(active_handle) >= static_cast<int>(kSnapLen))
        return;
    seen.cut_noted = true;
    note(ctx, "frames cut short by the capture's snapshot length of " +
                  std::to_string(pcap_snapshot(active_handle)) +
                  " bytes: their lost bytes show as gaps <capture with -s " +
                  std::to_string(kSnapLen) + " to keep whole frames>");
}

} // namespace

pcap_t* active_handle = nullptr;
namespace {
// break_reading's word to the program's own reader of a file.
volatile std::sig_atomic_t reader_break = 0;
} // namespace
// While decoding threads run, the output is theirs.
bool decoding_apart = false;

// What the capture thread does with every frame before it is decoded: the
// filter of a file, the counts, the saved file; false for a frame filtered
// out.
bool take_frame(Context& ctx, const pcap_pkthdr* h, const u_char* bytes) {
    read_secrets_before_packet();
    ++seen.records;
    if (file_filter != nullptr && pcap_offline_filter(file_filter, h, bytes) == 0) {
        if (seen.frames == 0) note_other_ports(ctx, h, bytes);
        return false;
    }
    // Until one is seen, a frame of the port is told apart from others the
    // filter passes (IPv6 with extension headers: an MLD report).
    if (seen.frames != 0 || of_the_port(ctx, h, bytes)) ++seen.frames;
    if (saver != nullptr) pcap_dump(reinterpret_cast<u_char*>(saver), h, bytes);
    note_cut_frame(ctx, h);
    return true;
}

// The capture time of a frame in microseconds since 1970. A pcapng file
// can stamp a frame up to 2^64 of its units after 1970, whose microseconds
// do not fit (libpcap may even hand it over as a time before 1970): such a
// time is held at the last one shown, far enough below the limit that the
// durations and deadlines reckoned from it fit too, and standard error
// says so once.
int64_t frame_time(Context& ctx, const pcap_pkthdr* h) {
    constexpr int64_t kLastSecond = 9'000'000'000'000; // in the year 287,000
    int64_t sec = h->ts.tv_sec;
    int64_t usec = h->ts.tv_usec;
    if (sec < 0 || sec >= kLastSecond) {
        if (!seen.time_noted) {
            seen.time_noted = true;
            note(ctx, "capture times past the year 287,000 show as that year's <the "
                      "capture's time stamps are damaged>");
        }
        sec = kLastSecond;
        usec = 0;
    }
    return sec * 1'000'000 + usec;
}

// A line of the program's own, not a record: with --json, standard output
// holds the records alone.
void print_line(Context& ctx, const std::string& s) {
    Sink::Aside aside(ctx.out, output_is_data(ctx.op));
    ctx.out.put(s);
    ctx.out.put('\n');
}

bool loopback_interface(const char* dev) {
    pcap_if_t* all = nullptr;
    char errbuf[PCAP_ERRBUF_SIZE];
    bool loopback = std::strcmp(dev, "lo") == 0;
    if (pcap_findalldevs(&all, errbuf) != 0) return loopback;
    for (const pcap_if_t* d = all; d != nullptr; d = d->next)
        if (std::strcmp(d->name, dev) == 0) loopback = (d->flags & PCAP_IF_LOOPBACK) != 0;
    pcap_freealldevs(all);
    return loopback;
}

PcapHandle open_live(const char* dev, char* errbuf, int& rc, unsigned rings) {
    rc = 0;
    PcapHandle h(pcap_create(dev, errbuf));
    if (!h) return h;
    pcap_set_snaplen(h.get(), static_cast<int>(kSnapLen));
    pcap_set_promisc(h.get(), 1);
    pcap_set_timeout(h.get(), kBlockTimeoutMs);
    pcap_set_buffer_size(h.get(), std::max(kBufferBytes / static_cast<int>(std::max(rings, 1U)),
                                           std::min(kLeastRingBytes, kBufferBytes)));
    rc = pcap_activate(h.get());
    if (rc < 0) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s",
                      rc == PCAP_ERROR ? pcap_geterr(h.get()) : pcap_statustostr(rc));
        if (rc != PCAP_ERROR && *pcap_geterr(h.get()) != '\0')
            std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s (%s)", pcap_statustostr(rc),
                          pcap_geterr(h.get()));
        h.reset();
    }
    return h;
}

bool ignore_outgoing(pcap_t* h) {
    const int on = 1;
    return setsockopt(pcap_fileno(h), SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on) == 0;
}

// Linux 6.9 and later; older kernels take the group without it (and copy
// the outgoing frames in, as they did).
#ifndef PACKET_FANOUT_FLAG_IGNORE_OUTGOING
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#endif

bool join_fanout(pcap_t* h, int& group, bool loopback) {
    const int fd = pcap_fileno(h);
    // Fragments are joined first, so that all of a datagram's reach one ring.
    int mode = PACKET_FANOUT_HASH | PACKET_FANOUT_FLAG_DEFRAG;
    if (group == 0) mode |= PACKET_FANOUT_FLAG_UNIQUEID;
    // A ring in a group takes the frames the group's tap hands it, and
    // PACKET_IGNORE_OUTGOING on the ring's own socket no longer applies: the
    // group itself is told to keep the outgoing copies out. A kernel that
    // refuses that flag (or a group made without it) takes the ring as ever.
    const int ignoring = (group & 0xffff) | ((mode | PACKET_FANOUT_FLAG_IGNORE_OUTGOING) << 16);
    const int arg = (group & 0xffff) | (mode << 16);
    if ((!loopback || setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &ignoring, sizeof ignoring) != 0) &&
        setsockopt(fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0)
        return false;
    if (group != 0) return true;
    // The kernel chose the group's id, which the other rings give.
    int got = 0;
    socklen_t len = sizeof got;
    if (getsockopt(fd, SOL_PACKET, PACKET_FANOUT, &got, &len) != 0) return false;
    group = got & 0xffff;
    return group != 0;
}

int held_block_ms() {
    // The kernel's timer of a ring runs at the block time-out: the block
    // open at one moment is handed over at its next tick, and a second
    // time-out covers a tick that came late on a busy processor.
    return 2 * kBlockTimeoutMs + 10;
}

void drain_rings(std::span<pcap_t* const> rings) {
    const int64_t until = monotonic_ms() + held_block_ms();
    char errbuf[PCAP_ERRBUF_SIZE];
    for (pcap_t* ring : rings)
        pcap_setnonblock(ring, 1, errbuf);
    do {
        for (pcap_t* ring : rings)
            while (pcap_dispatch(
                       ring, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr) > 0) {}
        poll(nullptr, 0, 5);
    } while (monotonic_ms() < until);
}

bool check_link_type(Context& ctx, pcap_t* h, const char* what, const char* name) {
    int dlt = pcap_datalink(h);
    if (link_type_supported(dlt)) {
        set_link_type(ctx, dlt);
        return true;
    }
    const char* dlt_name = pcap_datalink_val_to_name(dlt);
    print_line(ctx, std::string("Unsupported link type ") +
                        (dlt_name ? dlt_name : std::to_string(dlt)) + " on " + what + " " + name +
                        ": only Ethernet and Linux cooked captures can be decoded");
    return false;
}

std::string nothing_seen_live(std::string_view program, const NothingSeen& n) {
    std::string line = std::string(program) + ": no frame on " + n.dev +
                       (n.for_seconds > 0 ? " has matched " : " matched ") + n.filter;
    if (n.for_seconds > 0) line += " for " + std::to_string(n.for_seconds) + " s";
    if (n.loopback)
        return line + " <clients on this host that use a Unix socket never reach the network: " +
               "connect with -h 127.0.0.1 -P " + std::to_string(n.port) + ">\n";
    const std::string title =
        n.counted_for_seconds > 0
            ? "TCP ports seen in its first " + std::to_string(n.counted_for_seconds) + " s: "
            : "TCP ports seen: ";
    static const std::vector<uint64_t> kNone;
    return line + " <" +
           port_list(n.ports != nullptr ? *n.ports : kNone, title.c_str(), "no TCP frames seen") +
           ">\n";
}

void watch_live(std::span<pcap_t* const> rings, const ParseResult& r, bool loopback, bool widened) {
    live_watch.on = true;
    live_watch.loopback = loopback;
    live_watch.dev = r.target;
    live_watch.filter = r.filter;
    live_watch.due_ms = monotonic_ms() + int64_t{kQuietSeconds} * 1000;
    live_watch.widened.clear();
    if (widened) live_watch.widened.assign(rings.begin(), rings.end());
}

int note_quiet_live(Context& ctx) {
    // Between two batches: libpcap may be reading with the filter during one.
    if (seen.frames != 0) narrow_live_filter();
    if (!live_watch.on || live_watch.noted || seen.frames != 0) return -1;
    const int64_t left = live_watch.due_ms - monotonic_ms();
    if (left > 0) return static_cast<int>(left);
    live_watch.noted = true;
    NothingSeen n{live_watch.dev, live_watch.filter, live_watch.loopback, ctx.op.port_num,
                  &seen.other_ports};
    n.for_seconds = kQuietSeconds;
    note_line(ctx, nothing_seen_live(ctx.op.program_name, n));
    narrow_live_filter();
    return -1;
}

// A live capture that saw no frame of the port: the usual reason on the
// loopback interface, the ports seen on others.
void note_nothing_seen_live(Context& ctx, const ParseResult& r) {
    if (seen.frames != 0) return;
    NothingSeen n{r.target, r.filter, live_watch.loopback, ctx.op.port_num, &seen.other_ports};
    if (live_watch.noted) n.counted_for_seconds = kQuietSeconds;
    note_line(ctx, nothing_seen_live(ctx.op.program_name, n));
}

// A file without a frame that matches: the TCP ports it holds, the most
// frequent first.
void note_nothing_seen_in_file(Context& ctx, const ParseResult& r) {
    if (seen.frames != 0) return;
    note(ctx, "no frame in " + r.target + " matches " + r.filter + " <" +
                  port_list(seen.other_ports, "TCP ports in it: ", "no TCP frames in it") + ">");
}

namespace {

// The decimal number right after label in text; false when there is none.
bool number_after(const std::string& text, std::string_view label, uint64_t& value) {
    const size_t at = text.find(label);
    if (at == std::string::npos) return false;
    const char* first = text.data() + at + label.size();
    const char* last = text.data() + text.size();
    return std::from_chars(first, last, value).ec == std::errc();
}

} // namespace

uint64_t records_read() {
    return seen.records;
}

bool note_cut_file(Context& ctx, const char* path, const std::string& pcap_error) {
    // libpcap's words for a file that ends inside a record: "truncated
    // dump file; tried to read 16 header bytes, only got 7", "... 55
    // captured bytes ...", "truncated pcapng dump file; tried to read 100
    // bytes, only got 7".
    if (pcap_error.rfind("truncated ", 0) != 0) return false;
    const uint64_t n = seen.records;
    const std::string frames = std::to_string(n) + (n == 1 ? " frame" : " frames");
    uint64_t want = 0;
    uint64_t got = 0;
    std::string where;
    if (number_after(pcap_error, "tried to read ", want) &&
        number_after(pcap_error, "only got ", got)) {
        const std::string next = std::to_string(n + 1);
        const std::string part = pcap_error.find(" header bytes") != std::string::npos
                                     ? "the record header of frame " + next
                                 : pcap_error.find(" captured bytes") != std::string::npos
                                     ? "frame " + next
                                     : "the block after them";
        where = ": " + part + " ends after " + std::to_string(got) + " of its " +
                std::to_string(want) + " bytes";
    }
    note(ctx, std::string(path) + " is cut short after " + frames + where +
                  " <the file ends inside a record: what came before is decoded>");
    return true;
}

namespace {

// Frames read from a pipe are decoded as they come: when the input has
// nothing more at the moment, what was decoded (and saved) is written out
// before the program waits for more, as a live capture does.
// The sink a pipe's reader writes out (the capture thread's).
Sink* pipe_output = nullptr;

ssize_t read_pipe(void* cookie, char* buf, size_t size) {
    const int fd = fileno(static_cast<FILE*>(cookie));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
        // Decoding threads write out their own output when they wait.
        if (!decoding_apart && pipe_output != nullptr) pipe_output->flush();
        if (saver != nullptr) pcap_dump_flush(saver);
        static_cast<void>(flush_decrypted());
    }
    return read(fd, buf, size);
}

int close_pipe(void* cookie) {
    FILE* f = static_cast<FILE*>(cookie);
    return f == stdin ? 0 : std::fclose(f);
}

} // namespace

// A capture file read through a large buffer: libpcap's own reads come in
// small pieces, which cost a quarter of the time of a large file. A pipe is
// read through the same buffer, as much as it holds at a time.
PcapHandle open_file(Sink& o, const char* path, char* errbuf) {
    static char buffer[1 << 20];
    const bool stdin_wanted = std::strcmp(path, "-") == 0;
    FILE* f = stdin_wanted ? stdin : std::fopen(path, "rb");
    if (f == nullptr) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", path, std::strerror(errno));
        return PcapHandle();
    }
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && !S_ISREG(st.st_mode)) {
        FILE* piped = fopencookie(f, "rb", {read_pipe, nullptr, nullptr, close_pipe});
        if (piped != nullptr) {
            f = piped;
            pipe_output = &o;
        }
    }
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    PcapHandle h(pcap_fopen_offline(f, errbuf));
    if (!h && f != stdin) std::fclose(f);
    file_reader()->close();
    reader_break = 0;
    if (h && !stdin_wanted) file_reader()->open(fileno(f), h.get());
    return h;
}

namespace {

// pcap_dispatch's loop over a file, by the program's own reader: a break asked before
// the first frame ends the batch with PCAP_ERROR_BREAK, one asked later
// ends it with the frames read so far and the next batch with the break.
int read_records(FileReader& file, pcap_handler callback, u_char* user) {
    int n = 0;
    pcap_pkthdr h{};
    const u_char* bytes = nullptr;
    for (;;) {
        if (reader_break != 0) {
            if (n != 0) return n;
            reader_break = 0;
            return PCAP_ERROR_BREAK;
        }
        const int rc = file.next(h, bytes);
        if (rc < 0) return PCAP_ERROR;
        if (rc == 0) return n;
        callback(user, &h, bytes);
        if (++n == INT_MAX) return n;
    }
}

} // namespace

int read_frames(pcap_t* h, pcap_handler callback, u_char* user) {
    if (file_reader()->is_open()) return read_records(*file_reader(), callback, user);
    return pcap_dispatch(h, -1, callback, user);
}

std::string read_error(pcap_t* h) {
    if (file_reader()->is_open() && !file_reader()->error().empty()) return file_reader()->error();
    return pcap_geterr(h);
}

void break_reading() {
    if (active_handle == nullptr) return;
    pcap_breakloop(active_handle);
    reader_break = 1;
}

} // namespace dbtrawl
