#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include <span>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "capture/drops.h"
#include "capture/file_reader.h"
#include "capture/filter.h"
#include "capture/save.h"
#include "capture/secrets.h"
#include "capture/source.h"
#include "command_line/command_line.h"
#include "conn/context.h"
#include "connection/connection.h"
#include "connection/tls_follow.h"
#include "decoding/decoding.h"
#include "frame/frame.h"
#include "log/querylog.h"
#include "metrics/metrics.h"
#include "options/options.h"
#include "output/sink.h"
#include "programs/program.h"

namespace dbtrawl {

namespace {

constexpr int kExitFailure = 255;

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
    break_reading();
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

// --digest-every: the periods of the profile are aligned to whole multiples
// of their length since the epoch, so that watchers on several hosts cut
// them alike. True when a frame captured at time is past the period the
// context's frames are in (ctx.period_end: its end, 0 before the first):
// the profile of the period is due before it. Periods without a frame pass
// unseen.
bool period_ended(Context& ctx, int64_t time) {
    if (ctx.op.digest_every_s == 0) return false;
    const int64_t every = int64_t{ctx.op.digest_every_s} * 1000000;
    const bool ended = ctx.period_end != 0 && time >= ctx.period_end;
    if (ctx.period_end == 0 || ended) ctx.period_end = (time / every + 1) * every;
    return ended;
}

// A frame decoded on the capture thread, in its context (user).
void on_frame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    Context& ctx = *reinterpret_cast<Context*>(user);
    if (!take_frame(ctx, h, bytes)) return;
    const int64_t ended = ctx.period_end;
    if (period_ended(ctx, frame_time(ctx, h))) end_period(ctx, ended);
    ctx.last_frame_time = frame_time(ctx, h);
    proc_frame(ctx, Bytes(bytes, h->caplen), h->len, ctx.last_frame_time);
    // Nobody reads what would be decoded next.
    if (ctx.out.failed()) break_reading();
}

// A frame for the decoding threads: the capture thread only copies it.
struct Queueing {
    Context& ctx;
    Decoding& decoding;
    // The decoding thread of the kernel ring read, which holds all of its
    // connections' frames; kByHash: the frame's connection chooses.
    size_t ring_thread = kByHash;
    static constexpr size_t kByHash = SIZE_MAX;
};
void on_queued_frame(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto& q = *reinterpret_cast<Queueing*>(user);
    Decoding* decoding = &q.decoding;
    if (!take_frame(q.ctx, h, bytes)) return;
    const int64_t ended = q.ctx.period_end;
    if (period_ended(q.ctx, frame_time(q.ctx, h))) decoding->end_period(ended);
    if (q.ring_thread == Queueing::kByHash) {
        decoding->frame(Bytes(bytes, h->caplen), h->len, frame_time(q.ctx, h));
    } else {
        decoding->frame_to(q.ring_thread, Bytes(bytes, h->caplen), h->len, frame_time(q.ctx, h));
    }
    if (decoding->output_failed()) break_reading();
}

// Writes out the output; a reader that went away ends the program quietly,
// as an interrupt would, and any other failure to write is reported where it
// can still be seen.
int finish(Sink& o, const char* program_name, int status) {
    o.end_asides();
    int err = o.error();
    if (err == 0 || err == EPIPE) return status;
    if (err == ETIMEDOUT && output_stop_requested()) {
        std::fprintf(stderr,
                     "%s: stopped while the output waited for its reader: the rest of it is lost "
                     "<a stop gives the reader %d ms>\n",
                     program_name, kStopGraceMs);
        return status;
    }
    std::fprintf(stderr, "%s: cannot write the output: %s\n", program_name, std::strerror(err));
    return kExitFailure;
}

enum class LoopEnd { interrupt, end_of_file, error, output_failed, save_failed };

// are held back while frames are decoded and let in only while waiting, and
// the reader of a pipe on standard output, whose going away ends the program
// at once instead of at the next frame.
class LiveWait {
  public:
    explicit LiveWait(std::span<pcap_t* const> rings) {
        char errbuf[PCAP_ERRBUF_SIZE];
        for (pcap_t* ring : rings) {
            const int fd = pcap_get_selectable_fd(ring);
            if (fd < 0 || pcap_setnonblock(ring, 1, errbuf) != 0) {
                ring_fds_.clear();
                return;
            }
            ring_fds_.push_back(fd);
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
        if (active()) sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    LiveWait(const LiveWait&) = delete;
    LiveWait& operator=(const LiveWait&) = delete;

    // False when libpcap must do the waiting (blocking reads).
    bool active() const { return !ring_fds_.empty(); }
    // Lets the signals in and, when sleep is set, sleeps until frames wait
    // or a signal came in; false when the reader of the output went away
    // (or the decoding threads found the output failed: failure_fd).
    // Frames that keep coming do not keep the signals out: they are let in
    // after every batch.
    // A sleep ends after wake_ms at the latest (-1: no limit).
    bool wait(bool sleep, int failure_fd, int wake_ms) {
        static constexpr timespec kNoWait{0, 0};
        const timespec until{wake_ms / 1000, static_cast<long>(wake_ms % 1000) * 1'000'000};
        const timespec* limit = !sleep ? &kNoWait : wake_ms >= 0 ? &until : nullptr;
        // The standard output's place is polled for nothing unless watched.
        fds_.assign({{failure_fd, POLLIN, 0}, {watch_reader_ ? STDOUT_FILENO : -1, 0, 0}});
        for (int fd : ring_fds_)
            fds_.push_back({fd, POLLIN, 0});
        int n = ppoll(fds_.data(), fds_.size(), limit, &waiting_);
        return !(n > 0 && ((fds_[0].revents & POLLIN) != 0 ||
                           (watch_reader_ && (fds_[1].revents & POLLERR) != 0)));
    }

  private:
    std::vector<int> ring_fds_;
    std::vector<pollfd> fds_;
    bool watch_reader_ = false;
    sigset_t saved_{};
    sigset_t waiting_{};
};

// One batch of frames, decoded here or handed to the decoding threads;
// output decoded here is written out after every batch, so sparse traffic
// shows at once.
int dispatch(Context& ctx, pcap_t* h, Decoding* decoding) {
    if (decoding != nullptr) {
        active_handle = h;
        Queueing q{ctx, *decoding};
        int rc = read_frames(h, on_queued_frame, reinterpret_cast<u_char*>(&q));
        decoding->publish();
        return rc;
    }
    // The query log shows its lines alone: those of the packets are
    // formatted as ever and dropped.
    ctx.out.set_discarding(ctx.op.log);
    int rc = read_frames(h, on_frame, reinterpret_cast<u_char*>(&ctx));
    ctx.out.set_discarding(false);
    ctx.out.flush();
    return rc;
}

// A batch of each of several rings, each to its own decoding thread: the
// frames taken in all, or the first error.
int dispatch_rings(Context& ctx, std::span<pcap_t* const> rings, Decoding* decoding) {
    int taken = 0;
    for (size_t i = 0; i < rings.size(); ++i) {
        Queueing q{ctx, *decoding, i};
        active_handle = rings[i];
        const int rc = pcap_dispatch(rings[i], -1, on_queued_frame, reinterpret_cast<u_char*>(&q));
        if (rc < 0) {
            taken = rc;
            break;
        }
        taken += rc;
    }
    decoding->publish();
    return taken;
}

bool output_failed(const Context& ctx, const Decoding* decoding) {
    return decoding != nullptr ? decoding->output_failed() : ctx.out.failed();
}

int dispatch_all(Context& ctx, std::span<pcap_t* const> rings, Decoding* decoding) {
    return rings.size() > 1 ? dispatch_rings(ctx, rings, decoding)
                            : dispatch(ctx, rings.front(), decoding);
}

// A stop shows every frame captured before it. The kernel hands a ring's
// frames over a block at a time, when the block fills or its time-out
// expires, so the frames of the last moments still wait in the kernel: the
// rings are read until every block open at the stop is out. Each ring
// apart: a frame come out of one ring says nothing of the others', whose
// blocks time out on timers of their own.
void take_held_frames(Context& ctx, std::span<pcap_t* const> rings, Decoding* decoding) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(held_block_ms());
    constexpr int kPollMs = 5;
    for (;;) {
        // The stop broke one ring's read off, which that read tells (-2) once.
        if (dispatch_all(ctx, rings, decoding) == PCAP_ERROR || output_failed(ctx, decoding) ||
            !flush_saver(ctx) || !flush_decrypted_file(ctx) || Clock::now() >= until)
            return;
        poll(nullptr, 0, kPollMs);
    }
}

// Runs the capture until an interrupt, the end of a file, an error or the
// end of the output. Several rings are a live capture's, one for each
// decoding thread.
LoopEnd capture(Context& ctx, std::span<pcap_t* const> rings, LiveWait* live, KernelDrops* drops,
                Decoding* decoding) {
    pcap_t* h = rings.front();
    active_handle = h;
    LoopEnd end;
    for (;;) {
        int rc = dispatch_all(ctx, rings, decoding);
        if (!flush_saver(ctx) || !flush_decrypted_file(ctx)) {
            end = LoopEnd::save_failed;
            break;
        }
        if (drops != nullptr) drops->check();
        if (hung_up) {
            hung_up = 0;
            if (decoding != nullptr) {
                decoding->hang_up();
            } else {
                // The commands still waiting would be forgotten unlogged.
                log_waiting_commands(ctx);
                hang_up(ctx);
                ctx.out.flush();
            }
            if (drops != nullptr) drops->report();
        }
        if (output_failed(ctx, decoding)) {
            end = LoopEnd::output_failed;
            break;
        }
        if (interrupted) {
            if (live != nullptr && live->active()) take_held_frames(ctx, rings, decoding);
            end = LoopEnd::interrupt;
            break;
        }
        if (rc == PCAP_ERROR) {
            end = LoopEnd::error;
            break;
        }
        const int quiet_in_ms = live != nullptr ? note_quiet_live(ctx) : -1;
        if (live != nullptr && live->active()) {
            if (!live->wait(rc <= 0, decoding != nullptr ? decoding->failure_fd() : -1,
                            quiet_in_ms)) {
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

void release_all(Context& ctx) {
    end_connections(ctx, ctx.last_frame_time);
    free_tags(ctx);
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
bool give_up_privileges(const char* program_name, const char* what, std::string& why) {
    if (geteuid() == 0) {
        const passwd* pw = getpwnam("nobody");
        if (pw == nullptr) {
            std::fprintf(stderr, "%s: there is no user nobody, so %s goes on as root\n",
                         program_name, what);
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
// may still be root, and then root is given up: the -w file, the
// --write-decrypted file and the TLS key logs, which are read through their open descriptors from
// then on.
bool open_root_files(Context& ctx, Options& options, pcap_t* h, const ParseResult& r,
                     const char* what) {
    std::string unreadable;
    if (!open_key_logs(r.key_logs, unreadable)) {
        std::fprintf(stderr, "%s: cannot read the key log %s\n", options.program_name,
                     unreadable.c_str());
        return false;
    }
    // The hint of a connection without secrets names the key logs.
    if (const char* names = key_log_names()) options.key_logs = names;
    if (!open_saver(ctx, h, r.save_path)) return false;
    if (!open_decrypted_file(ctx, r.decrypted_path)) {
        close_saver();
        return false;
    }
    std::string why;
    if (!r.metrics_file.empty() && !open_metrics_file(options, r.metrics_file, why)) {
        note(ctx, "cannot write the metrics file " + why);
        close_saver();
        close_decrypted_file();
        return false;
    }
    if (!give_up_privileges(options.program_name, what, why)) {
        print_line(ctx, "Couldn't give up root privileges: " + why);
        close_saver();
        close_decrypted_file();
        return false;
    }
    return true;
}

// A capture refused for want of rights: which one, and how an
// administrator grants it.
void note_missing_right(const char* program_name, const char* dev) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::fprintf(stderr,
                 "%s: no right to capture on %s: it takes root or the CAP_NET_RAW capability "
                 "<setcap cap_net_raw,cap_net_admin=eip %s gives it>\n",
                 program_name, dev, n > 0 ? exe : program_name);
}

// What ends every capture: the saved file written out, what is still
// tracked released (the decoding threads have released theirs), the totals,
// and the decrypted file, which the connections' ends still write to.
int end_capture(Context& ctx, PcapHandle& h, int status, const Decoding* decoding) {
    close_key_logs(ctx);
    if (!flush_saver(ctx)) status = kExitFailure;
    close_saver();
    h.reset();
    if (decoding != nullptr) {
        print_totals(ctx.op, ctx.out, decoding->contexts());
    } else {
        release_all(ctx);
        print_totals(ctx);
    }
    if (!flush_decrypted_file(ctx)) status = kExitFailure;
    close_decrypted_file();
    stop_serving_metrics();
    std::string why;
    if (!finish_metrics_file(ctx.op, why)) {
        if (!why.empty()) note(ctx, "cannot write the metrics file " + why);
        status = kExitFailure;
    }
    return finish(ctx.out, ctx.op.program_name, status);
}

// The queues of --buffer-size are more than the system would give.
int refuse_queues(Context& ctx, PcapHandle& h) {
    std::fprintf(stderr,
                 "%s: cannot take %u MiB of memory for the queues <give a smaller "
                 "--buffer-size>\n",
                 ctx.op.program_name, ctx.op.buffer_mib);
    close_saver();
    close_decrypted_file();
    stop_serving_metrics();
    h.reset();
    return finish(ctx.out, ctx.op.program_name, kExitFailure);
}

// How many frames of a capture file a sleeping decoding thread is woken for.
constexpr unsigned kFileWakeEvery = 1024;

// Threads that read a capture file ahead while the capture thread walks its
// records: the kernel's copy of the file is more than one core's work once
// the decoding is spread, and a third reader gained nothing.
constexpr unsigned kFileReaders = 2;
// The output thread of a capture file read whole looks this often for the
// next block before it sleeps, when a core is there for it: the decoding
// threads that hand it blocks then need not wake it, each time, with a call
// to the system.
constexpr unsigned kWriterLooks = 4000;
bool core_for_the_writer(unsigned decoding_threads) {
    // The capture thread and the readers besides.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores != 0 && decoding_threads + kFileReaders + 2 <= cores;
}

// The blocks of a capture file in flight at most, of the queues' frame part:
// more lets the reading run further ahead of the slowest decoding thread,
// which gains nothing (the same times from 8 MiB to 168 MiB) and costs as
// much memory.
constexpr size_t kFileBlocksBytes = size_t{32} << 20;

Decoding::Setup decoding_setup(const Options& op, bool live) {
    Decoding::Setup setup;
    setup.threads = std::max(op.threads, 1U);
    setup.queue_bytes = size_t{op.buffer_mib} << 20;
    setup.drop_when_full = live;
    return setup;
}

// The extra rings of a live capture with decoding threads, one for each
// thread but the first, whose ring is the capture's own (h): the kernel
// spreads the connections over them, and each ring's frames go to its own
// thread. None with -w, whose file keeps every frame in the order
// captured; none either when the kernel will not make the group, and the
// frames are then spread by the same hash here.
std::vector<PcapHandle> open_more_rings(const Options& options, pcap_t* h, const char* dev,
                                        const ParseResult& r, bool loopback) {
    std::vector<PcapHandle> more;
    const unsigned threads = std::max(options.threads, 1U);
    int group = 0;
    if (threads == 1 || !r.save_path.empty() || !join_fanout(h, group, loopback)) return more;
    char errbuf[PCAP_ERRBUF_SIZE];
    for (unsigned i = 1; i < threads; ++i) {
        int rc = 0;
        PcapHandle ring = open_live(dev, errbuf, rc, threads);
        if (!ring || !join_fanout(ring.get(), group, loopback)) {
            more.clear();
            // h stays in a group of its own, which hands it every frame.
            return more;
        }
        more.push_back(std::move(ring));
    }
    return more;
}

// --metrics: the HTTP server listens at the address given, or the capture
// does not start.
bool start_metrics(Context& ctx, PcapHandle& h, const ParseResult& r) {
    if (r.metrics_address.empty()) return true;
    if (serve_metrics(ctx.op, r.metrics_address)) return true;
    note(ctx, "cannot serve metrics at " + r.metrics_address +
                  " <another program listens there, or the address is not this host's>");
    close_saver();
    close_decrypted_file();
    h.reset();
    return false;
}

int run_live(Context& ctx, ParseResult& r) {
    Options& options = r.options;
    const char* dev = r.target.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    bpf_u_int32 net = 0;
    bpf_u_int32 mask = 0;
    if (pcap_lookupnet(dev, &net, &mask, errbuf) == -1) {
        print_line(ctx, std::string("Couldn't get netmask for device ") + dev + ": " + errbuf);
        net = 0;
        mask = 0;
    }
    int rc = 0;
    const bool fanout = options.threads > 1 && r.save_path.empty();
    PcapHandle h = open_live(dev, errbuf, rc, fanout ? options.threads : 1);
    if (!h) {
        print_line(ctx, std::string("Couldn't open device ") + dev + ": " + errbuf);
        if (rc == PCAP_ERROR_PERM_DENIED) note_missing_right(options.program_name, dev);
        return finish(ctx.out, options.program_name, kExitFailure);
    }
    if (!check_link_type(ctx, h.get(), "interface", dev))
        return finish(ctx.out, options.program_name, kExitFailure);
    Filter filter;
    // Off the loopback interface, the hint of a capture that sees nothing
    // of the port names the ports it does see: the kernel passes every TCP
    // frame until the first of the port, or until the hint is out.
    const bool loopback = loopback_interface(dev);
    if (loopback) ignore_outgoing(h.get());
    std::vector<PcapHandle> more = open_more_rings(options, h.get(), dev, r, loopback);
    std::vector<pcap_t*> rings{h.get()};
    for (const PcapHandle& ring : more)
        rings.push_back(ring.get());
    if (!install_filter(ctx, h.get(), filter, r, mask, !loopback))
        return finish(ctx.out, options.program_name, kExitFailure);
    for (size_t i = 1; i < rings.size(); ++i)
        if (!share_filter(ctx, rings[i], filter, r))
            return finish(ctx.out, options.program_name, kExitFailure);
    if (rings.size() > 1) drain_rings(rings);
    watch_live(rings, r, loopback, file_filter != nullptr);
    set_key_logs_grow(true);
    if (!open_root_files(ctx, options, h.get(), r, "capturing"))
        return finish(ctx.out, options.program_name, kExitFailure);
    // Its threads start with no rights left to inherit.
    if (!start_metrics(ctx, h, r)) return finish(ctx.out, options.program_name, kExitFailure);
    install_signal_actions();
    StopWakes wakes;
    init_tags(ctx);
    // The kernel's ring is emptied into the frame queue by this thread alone,
    // so that a stall of decoding or of the output costs room in the queue
    // instead of frames.
    Decoding decoding(decoding_setup(options, true), ctx);
    if (!decoding.ok()) return refuse_queues(ctx, h);
    // The start-up line tells that the signals are handled and the queues
    // ready: frames from now on are taken from the kernel at once.
    {
        Sink::Aside aside(ctx.out, output_is_data(options));
        print_line(ctx,
                   std::string("dbtrawl listening for MySQL on interface ") + dev + " " + r.filter);
    }
    ctx.out.flush();
    decoding.start();
    decoding_apart = true;
    LoopEnd end;
    KernelDrops drops(rings, &decoding, ctx);
    {
        LiveWait wait(rings);
        end = capture(ctx, rings, &wait, &drops, &decoding);
        decoding.finish();
    }
    decoding_apart = false;
    drops.report();
    if (end == LoopEnd::interrupt) note_nothing_seen_live(ctx, r);
    file_filter = nullptr;
    if (end == LoopEnd::error) {
        print_line(ctx, std::string("ERROR: pcap_loop returned from an infinite loop (") +
                            pcap_geterr(h.get()) + ")");
        return end_capture(ctx, h, kExitFailure, &decoding);
    }
    return end_capture(ctx, h, end == LoopEnd::save_failed ? kExitFailure : 0, &decoding);
}

int run_file(Context& ctx, ParseResult& r) {
    Options& options = r.options;
    const char* path = r.target.c_str();
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    PcapHandle h = open_file(ctx.out, path, errbuf);
    if (!h) {
        print_line(ctx, std::string("Couldn't open capture file ") + path + ": " + errbuf);
        return finish(ctx.out, options.program_name, kExitFailure);
    }
    if (!check_link_type(ctx, h.get(), "capture file", path))
        return finish(ctx.out, options.program_name, kExitFailure);
    Filter filter;
    if (!install_filter(ctx, h.get(), filter, r, PCAP_NETMASK_UNKNOWN))
        return finish(ctx.out, options.program_name, kExitFailure);
    read_capture_secrets(path);
    if (!open_root_files(ctx, options, h.get(), r, "reading"))
        return finish(ctx.out, options.program_name, kExitFailure);
    install_signal_actions();
    StopWakes wakes;
    {
        Sink::Aside aside(ctx.out, output_is_data(options));
        print_line(ctx, std::string("dbtrawl reading MySQL from file ") + path + " " + r.filter);
    }
    ctx.out.flush();
    init_tags(ctx);
    // Decoded here unless --threads asks for decoding threads.
    std::optional<Decoding> decoding;
    if (options.threads > 0) {
        Decoding::Setup setup = decoding_setup(options, false);
        // A file read whole by the program's own reader: a frame's lines
        // wait for nothing but the frames around it.
        if (file_reader()->is_open()) {
            setup.wake_every = kFileWakeEvery;
            setup.write_out_when_idle = false;
            if (core_for_the_writer(options.threads)) setup.writer_looks = kWriterLooks;
            // The threads take the frames where the file was read into.
            if (file_reader()->read_ahead(std::min(Decoding::shared_bytes(setup), kFileBlocksBytes),
                                          kFileReaders))
                setup.blocks = file_reader()->blocks();
        }
        decoding.emplace(setup, ctx);
        if (!decoding->ok()) {
            file_reader()->stop_reading();
            return refuse_queues(ctx, h);
        }
        decoding->start();
    }
    decoding_apart = decoding.has_value();
    pcap_t* const file = h.get();
    LoopEnd end =
        capture(ctx, std::span(&file, 1), nullptr, nullptr, decoding ? &*decoding : nullptr);
    if (decoding) decoding->finish();
    // Before the file is closed.
    file_reader()->stop_reading();
    decoding_apart = false;
    close_capture_secrets();
    int status = 0;
    if (end == LoopEnd::error) {
        const std::string error = read_error(h.get());
        if (!note_cut_file(ctx, path, error))
            print_line(ctx, std::string("ERROR: reading ") + path + ": " + error);
        status = 1;
    }
    // A file whose first record is already damaged held no frame to match.
    if (end == LoopEnd::end_of_file || (end == LoopEnd::error && records_read() > 0))
        note_nothing_seen_in_file(ctx, r);
    if (end == LoopEnd::save_failed) status = kExitFailure;
    file_filter = nullptr;
    return end_capture(ctx, h, status, decoding ? &*decoding : nullptr);
}

// A command-line error: its one line is out; the way to every option
// follows it on standard error.
int refuse_command_line(Sink& o, const char* program_name) {
    std::fprintf(stderr, "Try '%s --help' for every option.\n", program_name);
    return finish(o, program_name, 2);
}

} // namespace

int run_program(Program program, int argc, char** argv) {
    const char* name = program == Program::live ? "dbtrawl" : "dbtrawl-read";
    hold_standard_descriptors();
    // A reader that goes away shows as a failed write, so the program can
    // end in order instead of being killed in the middle of a line.
    signal(SIGPIPE, SIG_IGN);
    // The program's one output, and (below) the options the command line
    // made and the capture thread's context over both: owned here, handed
    // down to everything that runs.
    auto sink = std::make_unique<Sink>();
    Sink& o = *sink;
    if (argc <= 1) {
        show_usage(o, program);
        return finish(o, name, 0);
    }
    ParseResult r = proc_ops(argc, argv, program);
    switch (r.status) {
    case ParseStatus::bad_value:
    case ParseStatus::usage_error:
        return refuse_command_line(o, name);
    case ParseStatus::help:
        show_help(o, program);
        return finish(o, name, 0);
    case ParseStatus::version:
        show_version(o, program);
        return finish(o, name, 0);
    case ParseStatus::ok:
        break;
    }
    if (r.target.empty()) {
        o.put(r.program == Program::live ? "No network interface name given\n\n"
                                         : "No capture file name given\n\n");
        show_usage(o, program);
        return finish(o, name, 0);
    }
    auto ctx = std::make_unique<Context>(r.options, o);
    return r.program == Program::live ? run_live(*ctx, r) : run_file(*ctx, r);
}

} // namespace dbtrawl
