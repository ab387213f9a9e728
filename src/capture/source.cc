#include "capture/source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture/filter.h"
#include "capture/save.h"
#include "conn/context.h"
#include "frame/frame.h"

namespace dbtrawl {

namespace {

// Kernel ring for live capture. Frames reach the program when a block of the
// ring fills or its time-out expires, so a short time-out keeps sparse
// traffic prompt, and a large ring absorbs the bursts of a busy server.
constexpr int kBufferBytes = 64 << 20;
constexpr int kBlockTimeoutMs = 50;

// What the capture held besides the frames decoded, for the hints on
// standard error when there is nothing to see.
struct Seen {
    uint64_t frames = 0; // of the port
    bool cut_noted = false;
    bool time_noted = false;
    // Frames of each TCP port among those the filter rejected, while no
    // frame matched.
    std::vector<uint64_t> other_ports;
};
Seen seen;

void note_other_ports(Context& ctx, const pcap_pkthdr* h, const u_char* bytes) {
    uint16_t ports[2];
    if (!tcp_ports(ctx, Bytes(bytes, h->caplen), h->len, ports[0], ports[1])) return;
    if (seen.other_ports.empty()) seen.other_ports.resize(65536);
    ++seen.other_ports[ports[0]];
    if (ports[1] != ports[0]) ++seen.other_ports[ports[1]];
}

// Only a capture file can have been made with a smaller snapshot length
// than the program's own.
void note_cut_frame(const Options& op, const pcap_pkthdr* h) {
    if (seen.cut_noted || h->caplen >= h->len) return;
    if (pcap_file(active_handle) == nullptr ||
        pcap_snapshot(active_handle) >= static_cast<int>(kSnapLen))
        return;
    seen.cut_noted = true;
    std::fprintf(stderr,
                 "%s: frames cut short by the capture's snapshot length of %d bytes: their lost "
                 "bytes show as gaps <capture with -s %u to keep whole frames>\n",
                 op.program_name, pcap_snapshot(active_handle), kSnapLen);
}

} // namespace

pcap_t* active_handle = nullptr;
// While decoding threads run, the output is theirs.
bool decoding_apart = false;

// What the capture thread does with every frame before it is decoded: the
// filter of a file, the counts, the saved file; false for a frame filtered
// out.
bool take_frame(Context& ctx, const pcap_pkthdr* h, const u_char* bytes) {
    if (file_filter != nullptr && pcap_offline_filter(file_filter, h, bytes) == 0) {
        if (seen.frames == 0) note_other_ports(ctx, h, bytes);
        return false;
    }
    ++seen.frames;
    if (saver != nullptr) pcap_dump(reinterpret_cast<u_char*>(saver), h, bytes);
    note_cut_frame(ctx.op, h);
    return true;
}

// The capture time of a frame in microseconds since 1970. A pcapng file
// can stamp a frame up to 2^64 of its units after 1970, whose microseconds
// do not fit (libpcap may even hand it over as a time before 1970): such a
// time is held at the last one shown, far enough below the limit that the
// durations and deadlines reckoned from it fit too, and standard error
// says so once.
int64_t frame_time(const Options& op, const pcap_pkthdr* h) {
    constexpr int64_t kLastSecond = 9'000'000'000'000; // in the year 287,000
    int64_t sec = h->ts.tv_sec;
    int64_t usec = h->ts.tv_usec;
    if (sec < 0 || sec >= kLastSecond) {
        if (!seen.time_noted) {
            seen.time_noted = true;
            std::fprintf(stderr,
                         "%s: capture times past the year 287,000 show as that year's "
                         "<the capture's time stamps are damaged>\n",
                         op.program_name);
        }
        sec = kLastSecond;
        usec = 0;
    }
    return sec * 1'000'000 + usec;
}

// A line of the program's own, not a record: with --json, standard output
// holds the records alone.
void print_line(Context& ctx, const std::string& s) {
    Sink::Aside aside(ctx.out, ctx.op.json);
    ctx.out.put(s);
    ctx.out.put('\n');
}

PcapHandle open_live(const char* dev, char* errbuf, int& rc) {
    rc = 0;
    PcapHandle h(pcap_create(dev, errbuf));
    if (!h) return h;
    pcap_set_snaplen(h.get(), static_cast<int>(kSnapLen));
    pcap_set_promisc(h.get(), 1);
    pcap_set_timeout(h.get(), kBlockTimeoutMs);
    pcap_set_buffer_size(h.get(), kBufferBytes);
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

// A live capture that saw no frame of the port: the usual reason.
void note_nothing_seen_live(const ParseResult& r) {
    if (seen.frames != 0) return;
    std::fprintf(stderr,
                 "%s: no frame on %s matched %s <clients on this host that use a Unix socket "
                 "never reach the network: connect with -h 127.0.0.1 -P %u>\n",
                 r.options.program_name, r.target.c_str(), r.filter.c_str(),
                 static_cast<unsigned>(r.options.port_num));
}

// A file without a frame that matches: the TCP ports it holds, the most
// frequent first.
void note_nothing_seen_in_file(const ParseResult& r) {
    if (seen.frames != 0) return;
    constexpr size_t kPortsShown = 5;
    std::vector<std::pair<uint64_t, unsigned>> ports;
    for (size_t p = 0; p < seen.other_ports.size(); ++p)
        if (seen.other_ports[p] != 0)
            ports.emplace_back(seen.other_ports[p], static_cast<unsigned>(p));
    std::sort(ports.begin(), ports.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string list;
    for (size_t i = 0; i < ports.size() && i < kPortsShown; ++i) {
        list += i == 0 ? "TCP ports in it: " : ", ";
        list += std::to_string(ports[i].second) + " (" + std::to_string(ports[i].first) +
                (ports[i].first == 1 ? " frame)" : " frames)");
    }
    if (ports.size() > kPortsShown) list += ", ...";
    std::fprintf(stderr, "%s: no frame in %s matches %s <%s>\n", r.options.program_name,
                 r.target.c_str(), r.filter.c_str(),
                 list.empty() ? "no TCP frames in it" : list.c_str());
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
    return h;
}

} // namespace dbtrawl
