#include "decoding/decoding.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include "conn/table.h"
#include "connection/connection.h"
#include "frame/frame.h"
#include "log/querylog.h"
#include "options/options.h"

namespace dbtrawl {

namespace {

// A thread of several hands its lines to the output once it holds this
// much: well inside its sink's block, which then seldom has to grow.
constexpr size_t kChunk = 32 << 10;

static_assert(Sink::kBlockBytes == TextQueue::kBlockBytes, "threads print into the queue's blocks");

// Threads made while the signals are held back keep them held: they reach
// the capture thread alone, which waits for them between its batches.
class SignalsHeld {
  public:
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, sig);
        pthread_sigmask(SIG_BLOCK, &held, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

  private:
    sigset_t saved_{};
};

// The memory the system can give without swapping (MemAvailable), in
// bytes; 0 when it does not say.
uint64_t memory_available() {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    static constexpr char kName[] = "MemAvailable:";
    uint64_t kib = 0;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, kName, sizeof kName - 1) == 0) {
            kib = std::strtoull(line + sizeof kName - 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return kib << 10;
}

// Live capture takes its queues' memory at once, unless that would take
// more than half of what the system has to give: the pages would then be
// taken from the database's cache, or the system would end a process for
// want of memory. They then come as the queues fill, as with a file.
bool may_take_memory(const char* program_name, size_t bytes) {
    const uint64_t available = memory_available();
    if (available == 0 || bytes <= available / 2) return true;
    std::fprintf(stderr,
                 "%s: the queues' %zu MiB are more than half the memory available (%llu MiB): "
                 "taken as they fill <a smaller --buffer-size takes them at start>\n",
                 program_name, bytes >> 20, static_cast<unsigned long long>(available >> 20));
    return false;
}

size_t frame_part(const Decoding::Setup& setup) {
    return setup.queue_bytes - setup.queue_bytes / 4;
}

} // namespace

size_t Decoding::shared_bytes(const Setup& setup) {
    // The queues then hold 32 bytes a frame: an eighth is room for more
    // frames than the blocks hold but of the smallest.
    return frame_part(setup) - frame_part(setup) / 8;
}

Decoding::Decoding(const Setup& setup, Context& main)
    : text_(setup.queue_bytes / 4, setup.threads > 1 && !main.out.in_memory() ? setup.threads : 0),
      main_(main), blocks_(setup.blocks), drop_when_full_(setup.drop_when_full),
      write_out_when_idle_(setup.write_out_when_idle), spread_(std::max(setup.threads, 1U)) {
    const unsigned n = std::max(setup.threads, 1U);
    text_.look_before_sleeping(setup.writer_looks);
    const size_t frame_bytes =
        blocks_ != nullptr ? frame_part(setup) - shared_bytes(setup) : frame_part(setup);
    failure_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (unsigned i = 0; i < n; ++i) {
        auto w = std::make_unique<Worker>(frame_bytes / n);
        w->queue.wake_every(setup.wake_every);
        // One thread prints into the program's output itself; several each
        // into blocks of their own, handed to the output thread (or, when
        // the output is kept in memory, into a buffer moved into it). The
        // capture thread keeps the main context, whose notes go the frames'
        // way meanwhile.
        if (n > 1) {
            w->sink = std::make_unique<Sink>();
            if (main.out.in_memory()) {
                w->sink->to_memory();
            } else {
                w->sink->to_fd(main.out.fd());
            }
        }
        w->own_context = std::make_unique<Context>(main.op, n > 1 ? *w->sink : main.out);
        w->own_context->link_type = main.link_type;
        w->context = w->own_context.get();
        contexts_.push_back(w->context);
        workers_.push_back(std::move(w));
    }
    if (setup.drop_when_full && ok() && may_take_memory(main.op.program_name, setup.queue_bytes)) {
        for (auto& w : workers_)
            w->queue.take_memory();
        text_.take_memory();
    }
}

bool Decoding::ok() const {
    for (const auto& w : workers_)
        if (!w->queue.ok()) return false;
    return text_.ok();
}

void Decoding::start() {
    if (started_ || !ok()) return;
    started_ = true;
    SignalsHeld held;
    main_.out.hand_blocks(hand_block, this);
    own_blocks_ = workers_.size() > 1 && !main_.out.in_memory();
    if (own_blocks_) {
        for (auto& w : workers_) {
            w->sink->hand_blocks(hand_copied, this);
            w->sink->print_into_blocks(next_block, give_block, this);
        }
    }
    route_notes(main_, route_note, this);
    if (blocks_ != nullptr) blocks_->hold({block_passed, before_block_wait, this});
    writer_ = std::thread([this] { write_out(); });
    pthread_setname_np(writer_.native_handle(), "dbtrawl-out");
    for (size_t i = 0; i < workers_.size(); ++i) {
        Worker& w = *workers_[i];
        w.thread = std::thread([this, &w] { run(w); });
        const std::string name = "dbtrawl-dec" + std::to_string(i);
        pthread_setname_np(w.thread.native_handle(), name.c_str());
    }
}

Decoding::~Decoding() {
    finish();
    if (failure_fd_ >= 0) close(failure_fd_);
}

void Decoding::frame(std::span<const uint8_t> bytes, uint32_t wire_len, int64_t time_us) {
    frame_to(spread_.thread_of(main_, bytes, wire_len, time_us), bytes, wire_len, time_us);
}

void Decoding::frame_to(size_t thread, std::span<const uint8_t> bytes, uint32_t wire_len,
                        int64_t time_us) {
    Worker& w = *workers_[thread];
    FrameQueue& q = w.queue;
    const size_t place = blocks_ != nullptr ? blocks_->place_of(bytes.data()) : BlockPool::kNoPlace;
    if (place != BlockPool::kNoPlace) {
        share(w, place);
        q.push_shared(bytes, wire_len, time_us);
    } else if (drop_when_full_) {
        q.push(bytes, wire_len, time_us);
    } else {
        q.push_waiting(bytes, wire_len, time_us);
    }
}

void Decoding::share(Worker& w, size_t place) {
    if (w.place == place) return;
    // The capture thread tells of each block it passes, so this is seldom
    // more than the first frame of a block.
    if (w.place != BlockPool::kNoPlace) w.queue.push_passed(w.place);
    blocks_->retain(place);
    w.place = place;
}

void Decoding::block_passed(void* to, size_t place) {
    auto& d = *static_cast<Decoding*>(to);
    for (auto& w : d.workers_) {
        if (w->place != place) continue;
        w->queue.push_passed(place);
        w->place = BlockPool::kNoPlace;
    }
}

void Decoding::before_block_wait(void* to) {
    // The blocks it waits for are freed as the threads pass the frames held
    // back here.
    static_cast<Decoding*>(to)->publish();
}

void Decoding::publish() {
    for (auto& w : workers_)
        w->queue.publish();
}

void Decoding::hang_up() {
    for (auto& w : workers_) {
        w->queue.push_mark(FrameQueue::Kind::hang_up);
        w->queue.publish();
    }
}

void Decoding::end_period(int64_t end_us) {
    for (auto& w : workers_)
        w->queue.push_mark(FrameQueue::Kind::period, end_us);
}

void Decoding::finish() {
    if (finished_ || !started_) return;
    finished_ = true;
    route_notes(main_, nullptr, nullptr);
    if (blocks_ != nullptr) blocks_->hold({});
    for (auto& w : workers_) {
        if (w->place != BlockPool::kNoPlace) w->queue.push_passed(w->place);
        w->place = BlockPool::kNoPlace;
        w->queue.push_mark(FrameQueue::Kind::end);
        w->queue.publish();
    }
    for (auto& w : workers_)
        w->thread.join();
    // Everything printed has been handed over: the output thread writes it
    // out, and the program writes its own again.
    text_.push_end();
    text_.publish();
    writer_.join();
    main_.out.hand_blocks(nullptr, nullptr);
}

uint64_t Decoding::dropped() const {
    uint64_t n = 0;
    for (const auto& w : workers_)
        n += w->queue.dropped();
    return n;
}

void Decoding::note_failure(int error) {
    // The error first: whoever sees the failure finds its errno.
    int none = 0;
    error_.compare_exchange_strong(none, error, std::memory_order_relaxed);
    if (failed_.exchange(true)) return;
    const uint64_t one = 1;
    if (failure_fd_ >= 0 && write(failure_fd_, &one, sizeof one) < 0) {
        // The capture thread then finds out after its next batch.
    }
}

int Decoding::hand_block(void* to, int fd, std::span<const char> block) {
    auto& d = *static_cast<Decoding*>(to);
    if (d.failed_.load(std::memory_order_acquire)) return d.output_error();
    d.text_.push(fd, block);
    d.text_.publish();
    return 0;
}

int Decoding::hand_copied(void* to, int fd, std::span<const char> text) {
    auto& d = *static_cast<Decoding*>(to);
    std::lock_guard lock(d.output_);
    return hand_block(to, fd, text);
}

char* Decoding::next_block(void* to) {
    return static_cast<Decoding*>(to)->text_.take_block();
}

int Decoding::give_block(void* to, char* block, std::span<const Sink::Piece> pieces) {
    auto& d = *static_cast<Decoding*>(to);
    if (d.failed_.load(std::memory_order_acquire)) {
        if (block != nullptr) d.text_.give_back(block);
        return d.output_error();
    }
    // The last piece of the block's own gives it back once written.
    const char* const end = block + TextQueue::kBlockBytes;
    auto in_block = [&](const Sink::Piece& p) {
        return block != nullptr && p.text.data() >= block && p.text.data() < end;
    };
    const Sink::Piece* last_in_block = nullptr;
    for (const Sink::Piece& p : pieces)
        if (in_block(p)) last_in_block = &p;
    {
        std::lock_guard lock(d.output_);
        for (const Sink::Piece& p : pieces) {
            if (in_block(p)) {
                d.text_.push_in_block(p.fd, p.text, &p == last_in_block ? block : nullptr);
            } else {
                d.text_.push(p.fd, p.text);
            }
        }
        d.text_.publish();
    }
    if (last_in_block == nullptr && block != nullptr) d.text_.give_back(block);
    return 0;
}

void Decoding::route_note(void* to, std::string_view line) {
    // The first thread's output is in order with the others' at frame
    // boundaries; a queue with no room for it now (live capture falling
    // behind) leaves the note to standard error at once.
    FrameQueue& q = static_cast<Decoding*>(to)->workers_.front()->queue;
    if (q.push_note(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()))) {
        q.publish();
        return;
    }
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        // Nobody to tell.
    }
}

void Decoding::write_out() {
    // After a stop request, a reader that takes nothing must not hold the
    // end of the program.
    StopWakes wakes;
    TextQueue::Block block;
    WriteBehind behind;
    for (;;) {
        if (!text_.front(block)) {
            text_.wait();
            continue;
        }
        if (block.end) return;
        // After a failure the text is taken and dropped, so that nobody
        // waits for room.
        if (!failed_.load(std::memory_order_relaxed)) {
            const int error = behind.write(block.fd, block.text.data(), block.text.size());
            if (error != 0) note_failure(error);
        }
        text_.pop();
    }
}

void Decoding::run(Worker& w) {
    Context& ctx = *w.context;
    FrameQueue::Item item;
    for (;;) {
        if (!w.queue.front(item)) {
            // Sparse traffic shows at once.
            ctx.out.set_discarding(false);
            hand_output(w, write_out_when_idle_);
            w.queue.wait();
            continue;
        }
        switch (item.kind) {
        case FrameQueue::Kind::frame:
            take(w, item);
            w.queue.pop();
            break;
        case FrameQueue::Kind::passed:
            blocks_->release(item.place);
            w.queue.pop();
            break;
        case FrameQueue::Kind::note:
            ctx.out.aside(std::string_view(reinterpret_cast<const char*>(item.bytes.data()),
                                           item.bytes.size()));
            w.queue.pop();
            break;
        case FrameQueue::Kind::hang_up:
        case FrameQueue::Kind::period: {
            const FrameQueue::Kind kind = item.kind;
            const int64_t time = item.time_us;
            w.queue.pop();
            ctx.out.set_discarding(false);
            // The reset forgets the commands still waiting: they are logged
            // first, before the statistics.
            log_waiting_commands(ctx);
            hand_output(w, own_blocks_);
            at_mark(w, kind, time);
            break;
        }
        case FrameQueue::Kind::end:
            w.queue.pop();
            ctx.out.set_discarding(false);
            end_connections(ctx, w.last_time);
            free_tags(ctx);
            if (own_blocks_) w.sink->stop_blocks();
            hand_output(w, true);
            return;
        }
    }
}

void Decoding::take(Worker& w, const FrameQueue::Item& item) {
    if (failed_.load(std::memory_order_relaxed)) return;
    // The query log shows its lines alone: those of the packets are
    // formatted as ever and dropped.
    Context& ctx = *w.context;
    ctx.out.set_discarding(ctx.op.log);
    w.last_time = item.time_us;
    proc_frame(ctx, item.bytes, item.wire_len, item.time_us);
    // A frame's lines go to the output together.
    ctx.out.end_unit();
    if (!w.sink) {
        if (ctx.out.failed()) note_failure(ctx.out.error());
    } else if (!own_blocks_ && w.sink->held() >= kChunk) {
        ctx.out.set_discarding(false);
        hand_output(w, false);
    }
}

void Decoding::hand_output(Worker& w, bool flush) {
    if (!w.sink || own_blocks_) {
        // Its own blocks: a flush hands on every line printed (between two
        // frames, everything printed is whole).
        Sink& o = w.context->out;
        o.end_unit();
        if (flush) o.flush();
        if (o.failed()) note_failure(o.error());
        return;
    }
    if (w.sink->held() == 0 && !flush) return;
    std::lock_guard lock(output_);
    Sink& o = main_.out;
    w.sink->move_to(o);
    if (flush) o.flush();
    if (o.failed()) note_failure(o.error());
}

void Decoding::at_mark(Worker& w, FrameQueue::Kind kind, int64_t time_us) {
    {
        std::unique_lock lock(hang_up_);
        const uint64_t generation = hang_ups_;
        if (++at_mark_ < workers_.size()) {
            hang_up_done_.wait(lock, [&] { return hang_ups_ != generation; });
        } else {
            // Every other thread waits here between two frames, its lines
            // handed over: the statistics of all are printed as one.
            std::lock_guard output(output_);
            Sink& o = main_.out;
            if (kind == FrameQueue::Kind::period) {
                print_period(main_.op, o, contexts_, time_us);
            } else {
                print_hang_up(main_.op, o, contexts_);
            }
            o.flush();
            if (o.failed()) note_failure(o.error());
            at_mark_ = 0;
            ++hang_ups_;
            hang_up_done_.notify_all();
        }
    }
    if (kind == FrameQueue::Kind::period) {
        forget_profile(*w.context);
    } else {
        reset_capture_state(*w.context);
    }
}

} // namespace dbtrawl
