#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <memory>
#include <optional>
#include <pcap/pcap.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "capture/command_line.h"
#include "capture/decoding.h"
#include "capture/frame.h"
#include "capture/program.h"
#include "conn/context.h"
#include "log/querylog.h"
#include "options/options.h"
#include "output/sink.h"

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
    Filter() = default;
    // A copy would free the program twice.
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;
    ~Filter() {
        if (compiled) pcap_freecode(&prog);
    }
};

pcap_t* active_handle = nullptr;
// -w FILE: every frame of the port also goes there.
pcap_dumper_t* saver = nullptr;
std::string saver_path;
// A capture file's filter is applied here rather than by libpcap, so that
// the frames it rejects can still tell which ports the file holds.
const bpf_program* file_filter = nullptr;
volatile std::sig_atomic_t interrupted = 0;
volatile std::sig_atomic_t hung_up = 0;

// The actions run between frames: the handler only notes the signal and
// breaks the capture loop off after the frame in hand.
void on_signal(int sig) {
    if (sig == SIGHUP) {
        hung_up = 1;
    } else {
        interrupted = 1;
        stop_output_soon();
    }
    if (active_handle != nullptr) pcap_breakloop(active_handle);
}

// A hang-up lets an interrupted read of a capture file go on where it was
// (reading a pipe, a hang-up must not look like a read error). An interrupt
// or a termination request interrupts a read, so that it takes effect at
// once even when no data comes.
void install_signal_actions() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

// Descriptors 0 to 2 left closed by whoever started the program would be
// taken by the first files it opens: the capture socket would then receive
// the output. They are held by /dev/null instead; standard output is held
// read-only, so that output to it fails and says so.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int n = open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

// What the capture held besides the frames decoded, for the hints on
// standard error when there is nothing to see.
struct Seen {
    uint64_t frames = 0; // of the port
    bool cut_noted = false;
    bool time_noted = false;
    // Capture time of the last frame decoded, at which the connections
    // still open end.
    int64_t last_time = 0;
    // Frames of each TCP port among those the filter rejected, while no
    // frame matched.
    std::vector<uint64_t> other_ports;
};
Seen seen;

void note_other_ports(const pcap_pkthdr* h, const u_char* bytes) {
    uint16_t ports[2];
    if (!tcp_ports(Bytes(bytes, h->caplen), h->len, ports[0], ports[1])) return;
    if (seen.other_ports.empty()) seen.other_ports.resize(65536);
    ++seen.other_ports[ports[0]];
    if (ports[1] != ports[0]) ++seen.other_ports[ports[1]];
}

// Only a capture file can have been made with a smaller snapshot length
// than the program's own.
void note_cut_frame(const pcap_pkthdr* h) {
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

// What the capture thread does with every frame before it is decoded: the
// filter of a file, the counts, the saved file; false for a frame filtered
// out.
bool take_frame(const pcap_pkthdr* h, const u_char* bytes) {
    if (file_filter != nullptr && pcap_offline_filter(file_filter, h, bytes) == 0) {
        if (seen.frames == 0) note_other_ports(h, bytes);
        return false;
    }
    ++seen.frames;
    if (saver != nullptr) pcap_dump(reinterpret_cast<u_char*>(saver), h, bytes);
    note_cut_frame(h);
    return true;
}

// The capture time of a frame in microseconds since 1970. A pcapng file
// can stamp a frame up to 2^64 of its units after 1970, whose microseconds
// do not fit (libpcap may even hand it over as a time before 1970): such a
// time is held at the last one shown, far enough below the limit that the
// durations and deadlines reckoned from it fit too, and standard error
// says so once.
int64_t frame_time(const pcap_pkthdr* h) {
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

void on_frame(u_char*, const pcap_pkthdr* h, const u_char* bytes) {
    if (!take_frame(h, bytes)) return;
    seen.last_time = frame_time(h);
    proc_frame(Bytes(bytes, h->caplen), h->len, seen.last_time);
    // Nobody reads what would be decoded next.
    if (out().failed()) pcap_breakloop(active_handle);
}

// A frame for the decoding threads: the capture thread only copies it.
void on_queued_frame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* decoding = reinterpret_cast<Decoding*>(user);
    if (!take_frame(h, bytes)) return;
    decoding->frame(Bytes(bytes, h->caplen), h->len, frame_time(h));
    if (decoding->output_failed()) pcap_breakloop(active_handle);
}

// While decoding threads run, the output is theirs.
bool decoding_apart = false;

// A line of the program's own, not a record: with --json, standard output
// holds the records alone.
void print_line(const std::string& s) {
    Sink::Aside aside(out(), op.json);
    out().put(s);
    out().put('\n');
}

// Writes out the output; a reader that went away ends the program quietly,
// as an interrupt would, and any other failure to write is reported where it
// can still be seen.
int finish(int status) {
    out().flush();
    int err = out().error();
    if (err == 0 || err == EPIPE) return status;
    if (err == ETIMEDOUT && output_stop_requested()) {
        std::fprintf(stderr,
                     "%s: stopped while the output waited for its reader: the rest of it is lost "
                     "<a stop gives the reader %d ms>\n",
                     op.program_name, kStopGraceMs);
        return status;
    }
    std::fprintf(stderr, "%s: cannot write the output: %s\n", op.program_name, std::strerror(err));
    return kExitFailure;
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

bool install_filter(pcap_t* h, Filter& f, const ParseResult& r, bpf_u_int32 mask) {
    const bool file = pcap_file(h) != nullptr;
    const std::string program = filter_program(r, file && pcap_datalink(h) == DLT_EN10MB);
    if (pcap_compile(h, &f.prog, program.c_str(), 0, mask) == -1) {
        print_line("Couldn't parse filter " + r.filter + ": " + pcap_geterr(h));
        return false;
    }
    f.compiled = true;
    if (file) {
        file_filter = &f.prog;
        return true;
    }
    if (pcap_setfilter(h, &f.prog) == -1) {
        print_line("Couldn't install filter " + r.filter + ": " + pcap_geterr(h));
        return false;
    }
    return true;
}

// Why a -w file was refused, and what -w writes to.
constexpr const char* kRegularOnly = " <-w writes a regular file of its own name only>";

void refuse_saving(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "%s: cannot save frames to %s: %s\n", op.program_name, path.c_str(),
                 why.c_str());
}

// -w FILE, opened before root is given up, so that it can be made where
// the user who started the program asked. The file holds every login
// exchange and query of the port, and root opens it, often in a folder
// anyone may write: it is made readable by its owner alone, and a symbolic
// link or anything but a regular file in its place is refused rather than
// written through (a link planted there would have root overwrite the file
// it names; a FIFO would stall the capture). An existing regular file is
// cut to nothing only once it is known to be one.
int open_save_file(const std::string& path) {
    const std::string link = std::string("it is a symbolic link") + kRegularOnly;
    const std::string other = std::string("not a regular file") + kRegularOnly;
    // Whatever is not a regular file is not even opened (a device, a
    // terminal); what takes its place before the open is caught after it.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        refuse_saving(path, S_ISLNK(st.st_mode) ? link : other);
        return -1;
    }
    // Non-blocking, so that a FIFO without a reader cannot hold the open.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuse_saving(path, errno == ELOOP ? link : std::strerror(errno));
        return -1;
    }
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        const int err = errno;
        close(fd);
        refuse_saving(path, regular ? std::strerror(err) : other);
        return -1;
    }
    return fd;
}

bool open_saver(pcap_t* h, const std::string& path) {
    saver_path = path;
    if (path.empty()) return true;
    const int fd = open_save_file(path);
    if (fd < 0) return false;
    FILE* f = fdopen(fd, "wb");
    if (f != nullptr) saver = pcap_dump_fopen(h, f);
    if (saver == nullptr) {
        const int err = errno;
        if (f != nullptr)
            std::fclose(f);
        else
            close(fd);
        refuse_saving(path, std::strerror(err));
        return false;
    }
    return true;
}

// Writes out what the saved file holds; false (said on standard error) when
// that fails: a full disk, say.
bool flush_saver() {
    if (saver == nullptr) return true;
    errno = 0;
    if (pcap_dump_flush(saver) == 0 && std::ferror(pcap_dump_file(saver)) == 0) return true;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%s: cannot save frames to %s: %s\n", op.program_name, saver_path.c_str(),
                 std::strerror(err));
    pcap_dump_close(saver);
    saver = nullptr;
    return false;
}

void close_saver() {
    if (saver != nullptr) pcap_dump_close(saver);
    saver = nullptr;
}

enum class LoopEnd { interrupt, end_of_file, error, output_failed, save_failed };

// Frames the kernel dropped because the program did not empty its ring in
// time, and those the frame queue dropped because decoding did not empty it
// in time: their bytes show as gaps in the streams; standard error says so
// the first time it happens, and how many at a hang-up and at the end.
class KernelDrops {
  public:
    KernelDrops(pcap_t* h, const Decoding* queue) : h_(h), queue_(queue) {}
    void check() {
        if (!noted_ && dropped() != 0) {
            noted_ = true;
            std::fprintf(stderr,
                         "%s: the kernel is dropping frames: dbtrawl does not keep up with the "
                         "traffic (or its output is read too slowly); the lost bytes show as "
                         "gaps\n",
                         op.program_name);
        }
        if (!queue_noted_ && queue_->dropped() != 0) {
            queue_noted_ = true;
            std::fprintf(stderr,
                         "%s: the frame queue is full: decoding does not keep up with the "
                         "traffic (or its output is read too slowly); the lost bytes show as "
                         "gaps\n",
                         op.program_name);
        }
    }
    // The frames dropped since the last report.
    void report() {
        const unsigned n = dropped();
        if (n > reported_)
            std::fprintf(stderr, "%s: %u frames dropped by the kernel\n", op.program_name,
                         n - reported_);
        reported_ = n;
        const uint64_t q = queue_->dropped();
        if (q > queue_reported_)
            std::fprintf(stderr, "%s: %llu frames dropped by the frame queue\n", op.program_name,
                         static_cast<unsigned long long>(q - queue_reported_));
        queue_reported_ = q;
    }

  private:
    unsigned dropped() {
        pcap_stat st{};
        if (pcap_stats(h_, &st) != 0) return reported_;
        return st.ps_drop;
    }
    pcap_t* h_;
    const Decoding* queue_;
    unsigned reported_ = 0;
    uint64_t queue_reported_ = 0;
    bool noted_ = false;
    bool queue_noted_ = false;
};

// Live capture waits for frames itself rather than inside libpcap, so that it
// can watch two more things while the interface is quiet: the signals, which
// are held back while frames are decoded and let in only while waiting, and
// the reader of a pipe on standard output, whose going away ends the program
// at once instead of at the next frame.
class LiveWait {
  public:
    explicit LiveWait(pcap_t* h) {
        char errbuf[PCAP_ERRBUF_SIZE];
        fd_ = pcap_get_selectable_fd(h);
        if (fd_ < 0 || pcap_setnonblock(h, 1, errbuf) != 0) {
            fd_ = -1;
            return;
        }
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, sig);
        sigprocmask(SIG_BLOCK, &held, &saved_);
        waiting_ = saved_;
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigdelset(&waiting_, sig);
        struct stat st {};
        watch_reader_ = fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
    }
    ~LiveWait() {
        if (fd_ >= 0) sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    LiveWait(const LiveWait&) = delete;
    LiveWait& operator=(const LiveWait&) = delete;

    // False when libpcap must do the waiting (blocking reads).
    bool active() const { return fd_ >= 0; }
    // Lets the signals in and, when sleep is set, sleeps until frames wait
    // or a signal came in; false when the reader of the output went away
    // (or the decoding threads found the output failed: failure_fd).
    // Frames that keep coming do not keep the signals out: they are let in
    // after every batch.
    bool wait(bool sleep, int failure_fd) {
        static constexpr timespec kNoWait{0, 0};
        pollfd fds[3] = {{fd_, POLLIN, 0}, {failure_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        int n = ppoll(fds, watch_reader_ ? 3 : 2, sleep ? nullptr : &kNoWait, &waiting_);
        return !(n > 0 && ((fds[1].revents & POLLIN) != 0 ||
                           (watch_reader_ && (fds[2].revents & POLLERR) != 0)));
    }

  private:
    int fd_ = -1;
    bool watch_reader_ = false;
    sigset_t saved_{};
    sigset_t waiting_{};
};

// One batch of frames, decoded here or handed to the decoding threads;
// output decoded here is written out after every batch, so sparse traffic
// shows at once.
int dispatch(pcap_t* h, Decoding* decoding) {
    if (decoding != nullptr) {
        int rc = pcap_dispatch(h, -1, on_queued_frame, reinterpret_cast<u_char*>(decoding));
        decoding->publish();
        return rc;
    }
    // The query log shows its lines alone: those of the packets are
    // formatted as ever and dropped.
    out().set_discarding(op.log);
    int rc = pcap_dispatch(h, -1, on_frame, nullptr);
    out().set_discarding(false);
    out().flush();
    return rc;
}

bool output_failed(const Decoding* decoding) {
    return decoding != nullptr ? decoding->output_failed() : out().failed();
}

// Runs the capture until an interrupt, the end of a file, an error or the
// end of the output.
LoopEnd capture(pcap_t* h, LiveWait* live, KernelDrops* drops, Decoding* decoding) {
    active_handle = h;
    LoopEnd end;
    for (;;) {
        int rc = dispatch(h, decoding);
        if (!flush_saver()) {
            end = LoopEnd::save_failed;
            break;
        }
        if (drops != nullptr) drops->check();
        if (hung_up) {
            hung_up = 0;
            if (decoding != nullptr) {
                decoding->hang_up();
            } else {
                hang_up();
                out().flush();
            }
            if (drops != nullptr) drops->report();
        }
        if (output_failed(decoding)) {
            end = LoopEnd::output_failed;
            break;
        }
        if (interrupted) {
            end = LoopEnd::interrupt;
            break;
        }
        if (rc == PCAP_ERROR) {
            end = LoopEnd::error;
            break;
        }
        if (live != nullptr && live->active()) {
            if (!live->wait(rc <= 0, decoding != nullptr ? decoding->failure_fd() : -1)) {
                end = LoopEnd::output_failed;
                break;
            }
            continue;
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
    end_connections(seen.last_time);
    free_tags();
}

bool drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capset, &header, none) == 0;
}

// Once the capture is open and its filter installed the program only reads
// the frames it is handed and prints, so a fault in a decoder must not find
// root's rights: it becomes the user nobody, without supplementary groups,
// keeps no capability (a non-root user may have been given CAP_NET_RAW) and
// can gain none back. A capture file is as untrusted as the network
// (ssh host tcpdump -w - | sudo dbtrawl-read -): it is decoded the same way.
// what names what goes on ("capturing", "reading").
bool give_up_privileges(const char* what, std::string& why) {
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr) {
            std::fprintf(stderr, "%s: there is no user nobody, so %s goes on as root\n",
                         op.program_name, what);
        } else {
            const uid_t uid = pw->pw_uid;
            const gid_t gid = pw->pw_gid;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                why = std::strerror(errno);
                return false;
            }
            if (setuid(0) == 0) {
                why = "root could be taken back";
                return false;
            }
            // Other processes of nobody may not look into this one's memory,
            // which holds the captured traffic.
            prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        }
    }
    if (!drop_capabilities()) {
        why = std::string("capabilities kept: ") + std::strerror(errno);
        return false;
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Every file the program opens besides its input is opened here, while it
// may still be root, and then root is given up: the -w file now (the TLS
// key logs, once they are read, belong here too).
bool open_root_files(pcap_t* h, const ParseResult& r, const char* what) {
    if (!open_saver(h, r.save_path)) return false;
    std::string why;
    if (!give_up_privileges(what, why)) {
        print_line("Couldn't give up root privileges: " + why);
        close_saver();
        return false;
    }
    return true;
}

// A capture refused for want of rights: which one, and how an
// administrator grants it.
void note_missing_right(const char* dev) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::fprintf(stderr,
                 "%s: no right to capture on %s: it takes root or the CAP_NET_RAW capability "
                 "<setcap cap_net_raw,cap_net_admin=eip %s gives it>\n",
                 op.program_name, dev, n > 0 ? exe : op.program_name);
}

// A live capture that saw no frame of the port: the usual reason.
void note_nothing_seen_live(const ParseResult& r) {
    if (seen.frames != 0) return;
    std::fprintf(stderr,
                 "%s: no frame on %s matched %s <clients on this host that use a Unix socket "
                 "never reach the network: connect with -h 127.0.0.1 -P %u>\n",
                 op.program_name, r.target.c_str(), r.filter.c_str(),
                 static_cast<unsigned>(op.port_num));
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
    std::fprintf(stderr, "%s: no frame in %s matches %s <%s>\n", op.program_name, r.target.c_str(),
                 r.filter.c_str(), list.empty() ? "no TCP frames in it" : list.c_str());
}

// What ends every capture: the saved file written out, what is still
// tracked released (the decoding threads have released theirs), the totals.
int end_capture(PcapHandle& h, int status, const Decoding* decoding) {
    if (!flush_saver()) status = kExitFailure;
    close_saver();
    h.reset();
    if (decoding != nullptr) {
        print_totals(decoding->contexts());
    } else {
        release_all();
        print_totals();
    }
    return finish(status);
}

// The queues of --buffer-size are more than the system would give.
int refuse_queues(PcapHandle& h) {
    std::fprintf(stderr,
                 "%s: cannot take %u MiB of memory for the queues <give a smaller "
                 "--buffer-size>\n",
                 op.program_name, op.buffer_mib);
    close_saver();
    h.reset();
    return finish(kExitFailure);
}

Decoding::Setup decoding_setup(bool live) {
    Decoding::Setup setup;
    setup.threads = std::max(op.threads, 1U);
    setup.queue_bytes = size_t{op.buffer_mib} << 20;
    setup.drop_when_full = live;
    return setup;
}

int run_live(const ParseResult& r) {
    const char* dev = r.target.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    bpf_u_int32 net = 0;
    bpf_u_int32 mask = 0;
    if (pcap_lookupnet(dev, &net, &mask, errbuf) == -1) {
        print_line(std::string("Couldn't get netmask for device ") + dev + ": " + errbuf);
        net = 0;
        mask = 0;
    }
    int rc = 0;
    PcapHandle h = open_live(dev, errbuf, rc);
    if (!h) {
        print_line(std::string("Couldn't open device ") + dev + ": " + errbuf);
        if (rc == PCAP_ERROR_PERM_DENIED) note_missing_right(dev);
        return finish(kExitFailure);
    }
    if (!check_link_type(h.get(), "interface", dev)) return finish(kExitFailure);
    Filter filter;
    if (!install_filter(h.get(), filter, r, mask)) return finish(kExitFailure);
    if (!open_root_files(h.get(), r, "capturing")) return finish(kExitFailure);
    install_signal_actions();
    StopWakes wakes;
    init_tags();
    // The kernel's ring is emptied into the frame queue by this thread alone,
    // so that a stall of decoding or of the output costs room in the queue
    // instead of frames.
    Decoding decoding(decoding_setup(true));
    if (!decoding.ok()) return refuse_queues(h);
    // The start-up line tells that the signals are handled and the queues
    // ready: frames from now on are taken from the kernel at once.
    {
        Sink::Aside aside(out(), op.json);
        print_line(std::string("dbtrawl listening for MySQL on interface ") + dev + " " + r.filter);
    }
    out().flush();
    decoding.start();
    decoding_apart = true;
    LoopEnd end;
    KernelDrops drops(h.get(), &decoding);
    {
        LiveWait wait(h.get());
        end = capture(h.get(), &wait, &drops, &decoding);
        decoding.finish();
    }
    decoding_apart = false;
    drops.report();
    if (end == LoopEnd::interrupt) note_nothing_seen_live(r);
    if (end == LoopEnd::error) {
        print_line(std::string("ERROR: pcap_loop returned from an infinite loop (") +
                   pcap_geterr(h.get()) + ")");
        return end_capture(h, kExitFailure, &decoding);
    }
    return end_capture(h, end == LoopEnd::save_failed ? kExitFailure : 0, &decoding);
}

// Frames read from a pipe are decoded as they come: when the input has
// nothing more at the moment, what was decoded (and saved) is written out
// before the program waits for more, as a live capture does.
ssize_t read_pipe(void* cookie, char* buf, size_t size) {
    const int fd = fileno(static_cast<FILE*>(cookie));
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0) {
        // Decoding threads write out their own output when they wait.
        if (!decoding_apart) out().flush();
        if (saver != nullptr) pcap_dump_flush(saver);
    }
    return read(fd, buf, size);
}

int close_pipe(void* cookie) {
    FILE* f = static_cast<FILE*>(cookie);
    return f == stdin ? 0 : std::fclose(f);
}

// A capture file read through a large buffer: libpcap's own reads come in
// small pieces, which cost a quarter of the time of a large file. A pipe is
// read through the same buffer, as much as it holds at a time.
PcapHandle open_file(const char* path, char* errbuf) {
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
        if (piped != nullptr) f = piped;
    }
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    PcapHandle h(pcap_fopen_offline(f, errbuf));
    if (!h && f != stdin) std::fclose(f);
    return h;
}

int run_file(const ParseResult& r) {
    const char* path = r.target.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    PcapHandle h = open_file(path, errbuf);
    if (!h) {
        print_line(std::string("Couldn't open capture file ") + path + ": " + errbuf);
        return finish(kExitFailure);
    }
    if (!check_link_type(h.get(), "capture file", path)) return finish(kExitFailure);
    Filter filter;
    if (!install_filter(h.get(), filter, r, PCAP_NETMASK_UNKNOWN)) return finish(kExitFailure);
    if (!open_root_files(h.get(), r, "reading")) return finish(kExitFailure);
    install_signal_actions();
    StopWakes wakes;
    {
        Sink::Aside aside(out(), op.json);
        print_line(std::string("dbtrawl reading MySQL from file ") + path + " " + r.filter);
    }
    out().flush();
    init_tags();
    // Decoded here unless --threads asks for decoding threads.
    std::optional<Decoding> decoding;
    if (op.threads > 0) {
        decoding.emplace(decoding_setup(false));
        if (!decoding->ok()) return refuse_queues(h);
        decoding->start();
    }
    decoding_apart = decoding.has_value();
    LoopEnd end = capture(h.get(), nullptr, nullptr, decoding ? &*decoding : nullptr);
    if (decoding) decoding->finish();
    decoding_apart = false;
    int status = 0;
    if (end == LoopEnd::error) {
        print_line(std::string("ERROR: reading ") + path + ": " + pcap_geterr(h.get()));
        status = 1;
    }
    if (end == LoopEnd::end_of_file || end == LoopEnd::error) note_nothing_seen_in_file(r);
    if (end == LoopEnd::save_failed) status = kExitFailure;
    file_filter = nullptr;
    return end_capture(h, status, decoding ? &*decoding : nullptr);
}

// A command-line error: its message is out; the usage text follows it on
// standard error.
int refuse_command_line(Program program) {
    {
        Sink::Aside aside(out(), true);
        out().put('\n');
        show_usage(program);
        out().flush();
    }
    return finish(2);
}

} // namespace

int run_program(Program program, int argc, char** argv) {
    op.program_name = program == Program::live ? "dbtrawl" : "dbtrawl-read";
    hold_standard_descriptors();
    // A reader that goes away shows as a failed write, so the program can
    // end in order instead of being killed in the middle of a line.
    signal(SIGPIPE, SIG_IGN);
    if (argc <= 1) {
        show_usage(program);
        return finish(0);
    }
    ParseResult r = proc_ops(argc, argv, program);
    switch (r.status) {
    case ParseStatus::bad_value:
        return finish(2);
    case ParseStatus::usage_error:
        return refuse_command_line(program);
    case ParseStatus::help:
        show_help(program);
        return finish(0);
    case ParseStatus::version:
        show_version(program);
        return finish(0);
    case ParseStatus::ok:
        break;
    }
    if (r.target.empty()) {
        out().put(r.program == Program::live ? "No network interface name given\n\n"
                                             : "No capture file name given\n\n");
        show_usage(program);
        return finish(0);
    }
    return r.program == Program::live ? run_live(r) : run_file(r);
}

} // namespace dbtrawl
