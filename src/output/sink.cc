#include "output/sink.h"

#include <bit>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbtrawl {

namespace detail {
constinit Sink sink;
thread_local constinit Sink* current_sink = &sink;
} // namespace detail

void use_sink(Sink& s) {
    detail::current_sink = &s;
}

namespace {

int write_all(int fd, const char* p, size_t n) {
    size_t left = n;
    while (left > 0) {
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
    return s;
}

void Sink::move_to(Sink& to) {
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

void Sink::spill() {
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
    if (fd_ < 0 || error_ != 0) return;
    if (hand_ != nullptr) {
        error_ = hand_(hand_to_, fd_, std::span<const char>(buf_, n));
        return;
    }
    error_ = behind_.write(fd_, buf_, n);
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

// Copies the plain bytes at the start of src (len bytes) to dst (room bytes
// free) sixteen at a time and returns how many it took: it stops before the
// first byte that needs an escape, or where fewer than sixteen bytes remain
// of either. The few bytes that end a text behind a whole plain chunk are
// taken as well: the last sixteen bytes of the text are stored where dst
// already holds the chunk's copy of those before them.
size_t copy_plain(const uint8_t* src, size_t len, char* dst, size_t room) {
    size_t done = 0;
    bool whole = false;
    while (len - done >= 16 && room - done >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + done), x);
        // Tested apart from the count, so that the next chunk's load does
        // not wait for this one's mask.
        const unsigned mask = plain_mask(x);
        if (mask != 0xffff) return done + static_cast<size_t>(std::countr_one(mask));
        done += 16;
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

} // namespace dbtrawl
