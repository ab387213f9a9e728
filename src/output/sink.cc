#include "output/sink.h"

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbtrawl {

namespace {

// The end of the grace time after a stop request (CLOCK_MONOTONIC,
// nanoseconds), 0 before one.
std::atomic<int64_t> stop_deadline{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "read and set in a signal handler");

// The threads that write the output, each woken by a timer of its own
// once a stop was requested.
constexpr int kMaxWriters = 4;
// A slot is free, taken while its timer is made or deleted, or ready.
enum : int { kSlotFree, kSlotTaken, kSlotReady };
struct WakeSlot {
    std::atomic<int> state{kSlotFree};
    timer_t timer{};
};
std::array<WakeSlot, kMaxWriters> wake_slots;
constexpr long kWakeEveryNs = 10'000'000;

int wake_signal() {
    return SIGRTMIN;
}

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void arm(timer_t timer, long every_ns) {
    itimerspec spec{};
    spec.it_value.tv_nsec = every_ns;
    spec.it_interval.tv_nsec = every_ns;
    timer_settime(timer, 0, &spec, nullptr);
}

// The wake only interrupts what the writer waits in; it has nothing to do.
void on_wake(int) {}

// Milliseconds left of the grace time (0 once over), or -1 before a stop.
int grace_left_ms() {
    const int64_t deadline = stop_deadline.load(std::memory_order_relaxed);
    if (deadline == 0) return -1;
    const int64_t left = deadline - now_ns();
    return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

bool regular_file(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// After a stop request: what the reader takes before the grace time is
// over, in pieces a pipe with room takes without waiting.
int write_in_grace(int fd, const char* p, size_t left) {
    while (left > 0) {
        pollfd w{fd, POLLOUT, 0};
        const int ready = ::poll(&w, 1, grace_left_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        const ssize_t wrote = ::write(fd, p, std::min<size_t>(left, PIPE_BUF));
        if (wrote < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return errno;
        }
        p += wrote;
        left -= static_cast<size_t>(wrote);
    }
    return 0;
}

int write_all(int fd, const char* p, size_t n) {
    size_t left = n;
    while (left > 0) {
        if (output_stop_requested() && !regular_file(fd)) return write_in_grace(fd, p, left);
        const ssize_t wrote = ::write(fd, p, left);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            // Standard output may have been left non-blocking by whoever
            // shares it: wait until the reader takes more.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd w{fd, POLLOUT, 0};
                if (::poll(&w, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return errno;
        }
        p += wrote;
        left -= static_cast<size_t>(wrote);
    }
    return 0;
}

} // namespace

void stop_output_soon() {
    int64_t none = 0;
    stop_deadline.compare_exchange_strong(none, now_ns() + int64_t{kStopGraceMs} * 1'000'000);
    for (WakeSlot& slot : wake_slots)
        if (slot.state.load(std::memory_order_acquire) == kSlotReady) arm(slot.timer, kWakeEveryNs);
}

bool output_stop_requested() {
    return stop_deadline.load(std::memory_order_relaxed) != 0;
}

StopWakes::StopWakes() {
    static const bool handled = [] {
        struct sigaction sa {};
        sa.sa_handler = on_wake;
        sigemptyset(&sa.sa_mask);
        // No SA_RESTART: the write it interrupts must come back.
        return sigaction(wake_signal(), &sa, nullptr) == 0;
    }();
    if (!handled) return;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, wake_signal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    for (int i = 0; i < kMaxWriters; ++i) {
        WakeSlot& slot = wake_slots[static_cast<size_t>(i)];
        int free = kSlotFree;
        if (!slot.state.compare_exchange_strong(free, kSlotTaken)) continue;
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = wake_signal();
        ev._sigev_un._tid = static_cast<pid_t>(gettid());
        if (timer_create(CLOCK_MONOTONIC, &ev, &slot.timer) != 0) {
            slot.state.store(kSlotFree);
            return;
        }
        slot_ = i;
        slot.state.store(kSlotReady, std::memory_order_release);
        if (output_stop_requested()) arm(slot.timer, kWakeEveryNs);
        return;
    }
}

StopWakes::~StopWakes() {
    if (slot_ < 0) return;
    WakeSlot& slot = wake_slots[static_cast<size_t>(slot_)];
    slot.state.store(kSlotTaken, std::memory_order_release);
    timer_delete(slot.timer);
    slot.state.store(kSlotFree, std::memory_order_release);
}

int WriteBehind::write(int fd, const char* p, size_t n) {
    const int error = write_all(fd, p, n);
    if (error != 0) return error;
    since_ += n;
    if (since_ >= kChunk) catch_up(fd);
    return 0;
}

void WriteBehind::catch_up(int fd) {
    const uint64_t written = since_;
    since_ = 0;
    if (fd != fd_) {
        // A descriptor of its own: a regular file, or nothing to do.
        struct stat st {};
        fd_ = fd;
        on_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        dropped_to_ = 0;
    }
    if (!on_) return;
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || static_cast<uint64_t>(end) < written) {
        on_ = false;
        return;
    }
    const auto at = static_cast<uint64_t>(end);
    if (sync_file_range(fd, static_cast<off_t>(at - written), static_cast<off_t>(written),
                        SYNC_FILE_RANGE_WRITE) != 0) {
        // Not a file system that writes behind (or not this kind of file).
        on_ = false;
        return;
    }
    if (at < kBehind || at - kBehind <= dropped_to_) return;
    posix_fadvise(fd, static_cast<off_t>(dropped_to_),
                  static_cast<off_t>(at - kBehind - dropped_to_), POSIX_FADV_DONTNEED);
    dropped_to_ = at - kBehind;
}

void Sink::to_fd(int fd) {
    flush();
    if (fd != fd_) open_line_ = false;
    memory_ = false;
    fd_ = fd;
}

void Sink::to_memory() {
    flush();
    memory_ = true;
    if (!mem_) mem_ = std::make_unique<std::string>();
    mem_->clear();
    pos_ = 0;
}

void Sink::to_nowhere() {
    flush();
    memory_ = false;
    fd_ = -1;
}

std::string Sink::take() {
    spill();
    std::string s;
    if (mem_) s.swap(*mem_);
    // Nothing passes the messages on: they go to standard error now.
    if (asides_wait()) {
        for (const auto& [at, line] : *asides_)
            write_all(2, line.data(), line.size());
        asides_->clear();
    }
    return s;
}

void Sink::move_to(Sink& to) {
    if (asides_wait()) {
        spill();
        size_t done = 0;
        for (const auto& [at, line] : *asides_) {
            to.put(std::string_view(*mem_).substr(done, at - done));
            to.aside(line);
            done = at;
        }
        asides_->clear();
        to.put(std::string_view(*mem_).substr(done));
        mem_->clear();
        return;
    }
    if (mem_ && !mem_->empty()) {
        to.put(*mem_);
        mem_->clear();
    }
    to.put(std::string_view(buf_, pos_));
    pos_ = 0;
}

void Sink::flush() {
    spill();
}

void Sink::print_into_blocks(NextBlock next, GiveBlock give, void* to) {
    flush();
    if (!mem_) mem_ = std::make_unique<std::string>();
    next_ = next;
    give_ = give;
    blocks_to_ = to;
    buf_ = next_(blocks_to_);
}

void Sink::stop_blocks() {
    if (give_ == nullptr) return;
    set_discarding(false);
    end_unit();
    give_lines();
    write_asides();
    give_ = nullptr;
    next_ = nullptr;
    buf_ = own_;
    whole_ = 0;
}

void Sink::add_piece(int fd, std::span<const char> text) {
    if (text.empty() || (fd == fd_ && fd_ < 0)) return;
    pieces_.push_back({fd, text});
}

void Sink::place_pieces(size_t n) {
    pieces_.clear();
    // The text handed on: what is held apart, then the block's first n
    // bytes; a message goes where it was printed among them.
    const size_t held = mem_->size();
    const size_t total = held + n;
    auto add_text = [&](size_t from, size_t to) {
        if (from < held)
            add_piece(fd_, std::span<const char>(*mem_).subspan(from, std::min(to, held) - from));
        if (to > held) {
            const size_t start = std::max(from, held) - held;
            add_piece(fd_, std::span<const char>(buf_ + start, to - held - start));
        }
    };
    size_t done = 0;
    if (asides_) {
        for (const auto& [at, line] : *asides_) {
            if (at > total) break;
            add_text(done, at);
            add_piece(2, std::span<const char>(line));
            done = at;
        }
    }
    add_text(done, total);
}

void Sink::give_front(size_t n) {
    const size_t total = mem_->size() + n;
    place_pieces(n);
    // The block goes with its text, the rest of it carried into the next.
    bool block_given = false;
    for (const Piece& p : pieces_)
        block_given = block_given || (p.text.data() >= buf_ && p.text.data() < buf_ + kCapacity);
    char* given = nullptr;
    if (block_given) {
        given = buf_;
        buf_ = next_(blocks_to_);
        std::memcpy(buf_, given + n, pos_ - n);
    } else {
        std::memmove(buf_, buf_ + n, pos_ - n);
    }
    pos_ -= n;
    whole_ -= n;
    if (!pieces_.empty()) {
        if (error_ == 0) {
            error_ = give_(blocks_to_, given, pieces_);
        } else if (given != nullptr) {
            give_(blocks_to_, given, {});
        }
    }
    mem_->clear();
    mem_whole_ = true;
    if (!asides_) return;
    // The messages handed on are gone; the rest are placed from here.
    auto& a = *asides_;
    size_t placed = 0;
    while (placed < a.size() && a[placed].first <= total)
        ++placed;
    a.erase(a.begin(), a.begin() + static_cast<long>(placed));
    for (auto& [at, line] : a)
        at -= total;
}

void Sink::give_lines() {
    // While discarding, the text before the discarding began stays, and is
    // handed on once it fills half the block.
    const bool full = pos_ == kCapacity;
    if (discarding_) {
        pos_ = kept_;
        if (pos_ < kCapacity / 2) return;
    }
    whole_ = std::min(whole_, pos_);
    if (!mem_whole_ || (full && whole_ == 0)) {
        // One unit longer than a block: held apart until it ends.
        if (full) {
            mem_->append(buf_, pos_);
            mem_whole_ = false;
            pos_ = 0;
        }
    } else {
        give_front(whole_);
    }
    if (discarding_) kept_ = pos_;
}

void Sink::aside(std::string_view line) {
    if (!asides_) asides_ = std::make_unique<std::vector<std::pair<size_t, std::string>>>();
    asides_->emplace_back(text_held(), line);
    if (!memory_) release_asides();
}

void Sink::end_asides() {
    flush();
    write_asides();
}

void Sink::write_block(int fd, const char* p, size_t n) {
    if (n == 0 || fd < 0 || error_ != 0) return;
    error_ = hand_ != nullptr ? hand_(hand_to_, fd, std::span<const char>(p, n))
                              : behind_.write(fd, p, n);
    open_line_ = p[n - 1] != '\n';
}

void Sink::write_asides() {
    if (!asides_wait()) return;
    for (const auto& [at, line] : *asides_) {
        // Standard error's own failure is nobody's to report.
        if (hand_ != nullptr)
            hand_(hand_to_, 2, std::span<const char>(line.data(), line.size()));
        else
            write_all(2, line.data(), line.size());
    }
    asides_->clear();
}

void Sink::release_asides() {
    // With blocks of another's, the messages go with the block.
    if (give_ != nullptr) return;
    const size_t real = discarding_ ? kept_ : pos_;
    const void* last = memrchr(buf_, '\n', real);
    if (last != nullptr) {
        const size_t n = static_cast<size_t>(static_cast<const char*>(last) - buf_) + 1;
        write_block(fd_, buf_, n);
        std::memmove(buf_, buf_ + n, pos_ - n);
        pos_ -= n;
        if (discarding_) kept_ -= n;
    } else if (open_line_) {
        // The line written in part ends in text to come: spill writes the
        // messages after it.
        return;
    }
    write_asides();
}

void Sink::spill() {
    if (give_ != nullptr) return give_lines();
    // While discarding, only what came before the discarding began is
    // written out.
    if (discarding_) {
        pos_ = kept_;
        kept_ = 0;
    }
    if (pos_ == 0) return;
    if (memory_) {
        mem_->append(buf_, pos_);
        pos_ = 0;
        return;
    }
    const size_t n = pos_;
    pos_ = 0;
    if (asides_wait()) {
        // Messages that wait for the end of the line written in part.
        const void* nl = std::memchr(buf_, '\n', n);
        if (nl != nullptr) {
            const size_t line = static_cast<size_t>(static_cast<const char*>(nl) - buf_) + 1;
            write_block(fd_, buf_, line);
            write_asides();
            write_block(fd_, buf_ + line, n - line);
            return;
        }
    }
    write_block(fd_, buf_, n);
}

void Sink::put_spilling(std::string_view s) {
    while (!s.empty()) {
        if (pos_ == kCapacity) spill();
        size_t n = std::min(s.size(), kCapacity - pos_);
        std::memcpy(buf_ + pos_, s.data(), n);
        pos_ += n;
        s.remove_prefix(n);
    }
}

void Sink::num_spilling(uint64_t v) {
    char tmp[kMaxDigits];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put_spilling(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void Sink::snum_spilling(int64_t v) {
    char tmp[kMaxDigits];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put_spilling(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void Sink::num_pad(uint64_t v, int width) {
    char tmp[kMaxDigits];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    int digits = static_cast<int>(r.ptr - tmp);
    for (int i = digits; i < width; ++i)
        put('0');
    put(std::string_view(tmp, static_cast<size_t>(digits)));
}

namespace {

// A byte that prints as itself: printable ASCII but the backslash.
bool plain(uint8_t b) {
    return b >= 0x20 && b < 0x7f && b != '\\';
}

#if defined(__SSE2__)
// One bit per byte of x, set for each plain byte.
unsigned plain_mask(__m128i x) {
    // Compared as signed bytes, 0x80-0xff are below the space.
    const __m128i at_least_space = _mm_cmpgt_epi8(x, _mm_set1_epi8(0x1f));
    const __m128i del_or_backslash = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)),
                                                  _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_andnot_si128(del_or_backslash, at_least_space)));
}

// One bit per byte of x, set for each byte from 0x80 up.
unsigned high_mask(__m128i x) {
    return static_cast<unsigned>(_mm_movemask_epi8(x));
}

// How many bytes of a chunk of sixteen at src (left bytes of the text from
// there) go in as they are: plain ones and whole valid UTF-8 sequences, up
// to the first byte that needs an escape. A sequence that runs past the
// chunk ends it before its first byte, so that the next chunk starts there.
size_t chunk_taken(const uint8_t* src, size_t left, unsigned plain, unsigned high) {
    const unsigned taken = (plain | high) & 0xffff;
    const size_t first_bad = taken == 0xffff ? 16 : static_cast<size_t>(std::countr_one(taken));
    unsigned leads = high & ((1u << first_bad) - 1);
    while (leads != 0) {
        const auto i = static_cast<size_t>(std::countr_zero(leads));
        const size_t seq = utf8_sequence(src + i, left - i);
        if (seq == 0) return i;
        if (i + seq > 16) return i;
        leads &= ~(((1u << seq) - 1) << i);
    }
    return first_bad;
}

// Copies the bytes at the start of src (len bytes) that need no escape to
// dst (room bytes free) sixteen at a time and returns how many it took: it
// stops before the first byte that needs an escape, or where fewer than
// sixteen bytes remain of either. Valid UTF-8 passes with the plain bytes,
// each sequence checked where it starts, as the byte-wise path checks it.
// The few plain bytes that end a text behind a whole chunk are taken as
// well: the last sixteen bytes of the text are stored where dst already
// holds the chunk's copy of those before them.
size_t copy_plain(const uint8_t* src, size_t len, char* dst, size_t room) {
    size_t done = 0;
    bool whole = false;
    while (len - done >= 16 && room - done >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), x);
        // Tested apart from the count, so that the next chunk's load does
        // not wait for this one's mask.
        const unsigned mask = plain_mask(x);
        if (mask != 0xffff) {
            const unsigned high = high_mask(x);
            if (high == 0) return done + static_cast<size_t>(std::countr_one(mask));
            const size_t n = chunk_taken(src + done, len - done, mask, high);
            if (n == 0) return done;
            done += n;
        } else {
            done += 16;
        }
        whole = true;
    }
    const size_t rest = len - done;
    if (whole && rest > 0 && room - done >= rest) {
        const size_t back = 16 - rest;
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done - back));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done - back), x);
        done += static_cast<size_t>(std::countr_one(plain_mask(x) >> back));
    }
    return done;
}
#endif

} // namespace

void Sink::put_escape(uint8_t b) {
    put('\\');
    switch (b) {
    case '\n':
        put('n');
        break;
    case '\r':
        put('r');
        break;
    case '\t':
        put('t');
        break;
    default:
        put('x');
        hex2(b);
    }
}

void Sink::escaped(Bytes text) {
    const uint8_t* p = text.data();
    const uint8_t* const end = p + text.size();
    while (p != end) {
        // The plain bytes up to the next one that needs an escape go in as
        // they are, counted in a local position.
        size_t pos = pos_;
#if defined(__SSE2__)
        const size_t n = copy_plain(p, static_cast<size_t>(end - p), buf_ + pos, kCapacity - pos);
        pos += n;
        p += n;
#endif
        while (p != end && pos != kCapacity && plain(*p))
            buf_[pos++] = static_cast<char>(*p++);
        pos_ = pos;
        if (p == end) return;
        // A plain byte left over means the block is full.
        if (plain(*p)) {
            spill();
            continue;
        }
        const uint8_t b = *p;
        if (b >= 0x80) {
            if (const size_t seq = utf8_sequence(p, static_cast<size_t>(end - p))) {
                // At most 4 bytes: copied one by one, not through memcpy.
                if (kCapacity - pos_ < seq) spill();
                for (size_t k = 0; k < seq; ++k)
                    buf_[pos_++] = static_cast<char>(p[k]);
                p += seq;
                continue;
            }
        }
        ++p;
        if (b == '\\') {
            put("\\\\");
            continue;
        }
        put_escape(b);
    }
}

namespace {

// A byte that a JSON string holds as it is: printable ASCII but the quote
// and the backslash.
bool json_plain(uint8_t c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

} // namespace

void put_json_string(Sink& o, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    o.put('"');
    for (size_t i = 0; i < s.size();) {
        // A run of such bytes goes out at once: most of a statement is one.
        size_t end = i;
        while (end < s.size() && json_plain(static_cast<uint8_t>(s[end])))
            ++end;
        if (end > i) {
            o.put(s.substr(i, end - i));
            i = end;
            continue;
        }
        const auto c = static_cast<uint8_t>(s[i]);
        if (c >= 0x80) {
            if (const size_t n =
                    utf8_sequence(reinterpret_cast<const uint8_t*>(s.data()) + i, s.size() - i)) {
                o.put(s.substr(i, n));
                i += n;
            } else {
                o.put("\\udc");
                o.put(kHex[c >> 4]);
                o.put(kHex[c & 15]);
                ++i;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            o.put('\\');
            o.put(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
            o.put("\\u00");
            o.put(kHex[c >> 4]);
            o.put(kHex[c & 15]);
        } else {
            o.put(static_cast<char>(c));
        }
        ++i;
    }
    o.put('"');
}

void put_iso_time(Sink& o, int64_t us) {
    thread_local int64_t last = -1;
    thread_local char text[32] = "";
    thread_local size_t n = 0;
    const int64_t second = us / 1000000;
    if (second != last) {
        last = second;
        const auto seconds = static_cast<time_t>(second);
        tm utc{};
        gmtime_r(&seconds, &utc);
        n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    }
    o.put(std::string_view(text, n));
    o.put('.');
    o.num_pad(static_cast<uint64_t>(us % 1000000), 6);
    o.put('Z');
}

} // namespace dbtrawl
