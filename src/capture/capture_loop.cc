#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pcap/pcap.h>
#include <string>

#include "capture/capture.h"
#include "capture/options.h"
#include "capture/program.h"

namespace dbtrawl {

namespace {

// Kernel ring for live capture. Frames reach the program when a block of the
// ring fills or its time-out expires, so a short time-out keeps sparse
// traffic prompt, and a large ring absorbs the bursts of a busy server.
constexpr int kBufferBytes = 64 << 20;
constexpr int kBlockTimeoutMs = 50;
constexpr int kExitFailure = 255;

struct PcapClose {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapClose>;

// The filter program, freed with the handle's lifetime.
struct Filter {
    bpf_program prog{};
    bool compiled = false;
    ~Filter() {
        if (compiled) pcap_freecode(&prog);
    }
};

pcap_t* active_handle = nullptr;
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hung_up = 0;

// The actions run between frames: the handler only notes the signal and
// breaks the capture loop off after the frame in hand.
void on_signal(int sig) {
    if (sig == SIGINT)
        interrupted = 1;
    else
        hung_up = 1;
    if (active_handle != nullptr) pcap_breakloop(active_handle);
}

void install_signal_actions() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

void on_frame(u_char*, const pcap_pkthdr* h, const u_char* bytes) {
    proc_frame(Bytes(bytes, h->caplen), h->len);
}

void print_line(const std::string& s) {
    out().put(s);
    out().put('\n');
}

void hang_up() {
    print_stats();
    total_mysql_bytes = 0;
    total_mysql_pkts = 0;
    free_tags();
    out().put("Connection tracking has been reset\n");
}

int finish(int status) {
    out().flush();
    return status;
}

PcapHandle open_live(const char* dev, char* errbuf) {
    PcapHandle h(pcap_create(dev, errbuf));
    if (!h) return h;
    pcap_set_snaplen(h.get(), static_cast<int>(kSnapLen));
    pcap_set_promisc(h.get(), 1);
    pcap_set_timeout(h.get(), kBlockTimeoutMs);
    pcap_set_buffer_size(h.get(), kBufferBytes);
    int rc = pcap_activate(h.get());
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

bool check_link_type(pcap_t* h, const char* what, const char* name) {
    int dlt = pcap_datalink(h);
    if (link_type_supported(dlt)) {
        set_link_type(dlt);
        return true;
    }
    const char* dlt_name = pcap_datalink_val_to_name(dlt);
    print_line(std::string("Unsupported link type ") + (dlt_name ? dlt_name : std::to_string(dlt)) +
               " on " + what + " " + name +
               ": only Ethernet and Linux cooked captures can be decoded");
    return false;
}

bool install_filter(pcap_t* h, Filter& f, const char* filter, bpf_u_int32 mask) {
    if (pcap_compile(h, &f.prog, filter, 0, mask) == -1) {
        print_line(std::string("Couldn't parse filter ") + filter + ": " + pcap_geterr(h));
        return false;
    }
    f.compiled = true;
    if (pcap_setfilter(h, &f.prog) == -1) {
        print_line(std::string("Couldn't install filter ") + filter + ": " + pcap_geterr(h));
        return false;
    }
    return true;
}

enum class LoopEnd { interrupt, end_of_file, error };

// Runs the capture until an interrupt, the end of a file or an error; output
// is written out after every batch, so sparse traffic shows at once.
LoopEnd capture(pcap_t* h) {
    active_handle = h;
    LoopEnd end;
    for (;;) {
        int rc = pcap_dispatch(h, -1, on_frame, nullptr);
        out().flush();
        if (hung_up) {
            hung_up = 0;
            hang_up();
            out().flush();
        }
        if (interrupted) {
            end = LoopEnd::interrupt;
            break;
        }
        if (rc == PCAP_ERROR_BREAK) continue;
        if (rc == PCAP_ERROR) {
            end = LoopEnd::error;
            break;
        }
        if (rc == 0 && pcap_file(h) != nullptr) {
            end = LoopEnd::end_of_file;
            break;
        }
    }
    active_handle = nullptr;
    return end;
}

void release_all() {
    free_tags();
}

int run_live(const ParseResult& r) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    bpf_u_int32 net = 0;
    bpf_u_int32 mask = 0;
    if (pcap_lookupnet(r.target, &net, &mask, errbuf) == -1) {
        print_line(std::string("Couldn't get netmask for device ") + r.target + ": " + errbuf);
        net = 0;
        mask = 0;
    }
    PcapHandle h = open_live(r.target, errbuf);
    if (!h) {
        print_line(std::string("Couldn't open device ") + r.target + ": " + errbuf);
        return finish(kExitFailure);
    }
    if (!check_link_type(h.get(), "interface", r.target)) return finish(kExitFailure);
    Filter filter;
    if (!install_filter(h.get(), filter, r.filter, mask)) return finish(kExitFailure);
    print_line(std::string("dbtrawl listening for MySQL on interface ") + r.target + " " +
               r.filter);
    out().flush();
    install_signal_actions();
    init_tags();
    LoopEnd end = capture(h.get());
    if (end == LoopEnd::error) {
        print_line(std::string("ERROR: pcap_loop returned from an infinite loop (") +
                   pcap_geterr(h.get()) + ")");
        h.reset();
        release_all();
        print_stats();
        return finish(kExitFailure);
    }
    h.reset();
    release_all();
    print_stats();
    return finish(0);
}

int run_file(const ParseResult& r) {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    PcapHandle h(pcap_open_offline(r.target, errbuf));
    if (!h) {
        print_line(std::string("Couldn't open capture file ") + r.target + ": " + errbuf);
        return finish(kExitFailure);
    }
    if (!check_link_type(h.get(), "capture file", r.target)) return finish(kExitFailure);
    Filter filter;
    if (!install_filter(h.get(), filter, r.filter, PCAP_NETMASK_UNKNOWN))
        return finish(kExitFailure);
    print_line(std::string("dbtrawl reading MySQL from file ") + r.target + " " + r.filter);
    install_signal_actions();
    init_tags();
    LoopEnd end = capture(h.get());
    int status = 0;
    if (end == LoopEnd::error) {
        print_line(std::string("ERROR: reading ") + r.target + ": " + pcap_geterr(h.get()));
        status = 1;
    }
    h.reset();
    release_all();
    print_stats();
    return finish(status);
}

} // namespace

int run_program(Program program, int argc, char** argv) {
    if (argc <= 1) {
        show_help(program);
        return finish(0);
    }
    ParseResult r = proc_ops(argc, argv, program);
    if (r.status == ParseStatus::bad_port) return finish(2);
    if (r.status == ParseStatus::help) {
        show_help(program);
        return finish(0);
    }
    if (r.target == nullptr) {
        out().put(program == Program::live ? "No network interface name given\n\n"
                                           : "No capture file name given\n\n");
        show_help(program);
        return finish(0);
    }
    return program == Program::live ? run_live(r) : run_file(r);
}

} // namespace dbtrawl
