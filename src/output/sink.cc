#include "output/sink.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace dbtrawl {

Sink& out() {
    static Sink sink;
    return sink;
}

void Sink::to_fd(int fd) {
    flush();
    memory_ = false;
    fd_ = fd;
}

void Sink::to_memory() {
    flush();
    memory_ = true;
    mem_.clear();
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
    s.swap(mem_);
    return s;
}

void Sink::flush() {
    spill();
}

void Sink::spill() {
    if (pos_ == 0) return;
    if (memory_) {
        mem_.append(buf_, pos_);
        pos_ = 0;
        return;
    }
    const char* p = buf_;
    size_t left = pos_;
    pos_ = 0;
    if (fd_ < 0) return;
    while (left > 0 && error_ == 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Standard output may have been left non-blocking by whoever
            // shares it: wait until the reader takes more.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd w{fd_, POLLOUT, 0};
                if (::poll(&w, 1, -1) >= 0 || errno == EINTR) continue;
            }
            error_ = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void Sink::put(std::string_view s) {
    while (!s.empty()) {
        if (pos_ == kCapacity) spill();
        size_t n = std::min(s.size(), kCapacity - pos_);
        std::memcpy(buf_ + pos_, s.data(), n);
        pos_ += n;
        s.remove_prefix(n);
    }
}

void Sink::num(uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void Sink::snum(int64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    put(std::string_view(tmp, static_cast<size_t>(r.ptr - tmp)));
}

void Sink::num_pad(uint64_t v, int width) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    int digits = static_cast<int>(r.ptr - tmp);
    for (int i = digits; i < width; ++i)
        put('0');
    put(std::string_view(tmp, static_cast<size_t>(digits)));
}

void Sink::hex2(uint8_t b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    put(kDigits[b >> 4]);
    put(kDigits[b & 0x0f]);
}

void Sink::escaped(Bytes text) {
    for (uint8_t b : text) {
        if (b == 0) return;
        if (b >= 0x20 && b != 0x7f) {
            put(static_cast<char>(b));
            continue;
        }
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
}

void Sink::escaped(std::string_view text) {
    escaped(Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

} // namespace dbtrawl
