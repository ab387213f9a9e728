#include "capture/file_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire/wire.h"

namespace dbtrawl {

namespace {

// The classic format's magic numbers, as read in the file's own byte order.
constexpr uint32_t kMagicMicro = 0xa1b2c3d4;
constexpr uint32_t kMagicNano = 0xa1b23c4d;
constexpr size_t kFileHeaderBytes = 24;
constexpr size_t kRecordHeaderBytes = 16;
// libpcap's bound on a record of the link types decoded (Ethernet, Linux
// cooked): a larger one is damage, not a frame.
constexpr uint32_t kMaxCaptureLength = 262144;
constexpr size_t kBlockBytes = BlockPool::kBlockBytes;
constexpr size_t kCacheLine = 64;
static_assert(kBlockBytes >= kRecordHeaderBytes + kMaxCaptureLength);
// How many blocks the readers keep ahead of the walker, each: enough that
// the walker seldom waits for one, few enough to stay in the caches.
constexpr uint64_t kAheadPerReader = 3;

bool read_u32(Cursor& c, bool big_endian, uint32_t& v) {
    return big_endian ? c.u32be(v) : c.u32(v);
}

// libpcap rewrites the records of some link types as it reads them: the
// pseudo-headers of USB, netfilter logs and Linux cooked captures from a
// machine of the other byte order are put in this machine's, and a USB
// record's length is mended. Such files are left to libpcap, so that every
// frame is the one it would give.
bool records_read_as_they_are(int link_type, bool swapped) {
    if (link_type == DLT_EN10MB) return true;
    return !swapped && (link_type == DLT_LINUX_SLL || link_type == DLT_LINUX_SLL2);
}

} // namespace

void FileReader::stop_reading() {
    if (readers_.empty()) return;
    // Readers that wait for the walker or for a place give up.
    walking_.store(UINT32_MAX, std::memory_order_release);
    walking_.notify_all();
    blocks_->stop();
    for (std::thread& t : readers_)
        t.join();
    readers_.clear();
}

void FileReader::close() {
    stop_reading();
    blocks_.reset();
    gathered_.reset();
    fd_ = -1;
    read_errno_ = 0;
    error_.clear();
}

bool FileReader::make_blocks(size_t places) {
    auto blocks = std::make_unique<BlockPool>(places);
    if (!blocks->ok()) return false;
    blocks_ = std::move(blocks);
    return true;
}

bool FileReader::open(int fd, pcap_t* h) {
    close();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Versions before 2.4 may have the two lengths of a record swapped:
    // libpcap's own reader sorts that out.
    if (pcap_major_version(h) != 2 || pcap_minor_version(h) < 4) return false;
    uint8_t header[kFileHeaderBytes];
    if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
    uint32_t magic = 0;
    Cursor le(Bytes(header, sizeof header));
    le.u32(magic);
    big_endian_ = magic != kMagicMicro && magic != kMagicNano;
    if (big_endian_) {
        Cursor be(Bytes(header, sizeof header));
        be.u32be(magic);
    }
    if (magic != kMagicMicro && magic != kMagicNano) return false;
    nanoseconds_ = magic == kMagicNano;
    swapped_ = big_endian_ != (std::endian::native == std::endian::big);
    if (!records_read_as_they_are(pcap_datalink(h), swapped_)) return false;
    snapshot_ = static_cast<uint32_t>(pcap_snapshot(h));
    // A block walked and the next one, into which a record may run.
    if (!make_blocks(2)) return false;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    gathered_ = std::make_unique<uint8_t[]>(kRecordHeaderBytes + kMaxCaptureLength);
    fd_ = fd;
    block_ = 0;
    place_ = BlockPool::kNoPlace;
    next_place_ = BlockPool::kNoPlace;
    at_ = 0;
    next_to_read_.store(0, std::memory_order_relaxed);
    walking_.store(0, std::memory_order_relaxed);
    last_block_.store(UINT64_MAX, std::memory_order_relaxed);
    return true;
}

bool FileReader::read_ahead(size_t bytes, unsigned readers) {
    if (!is_open() || place_ != BlockPool::kNoPlace || !readers_.empty()) return false;
    // The readers' blocks ahead of the walker and the two it walks always
    // find places, whatever the decoding holds of the blocks before.
    ahead_ = std::min<uint64_t>(BlockPool::kFound - 2, kAheadPerReader * std::max(readers, 1U));
    if (!make_blocks(std::max<size_t>(bytes / kBlockBytes, ahead_ + 2))) return false;
    // Signals are the capture thread's: held back while the readers start,
    // they keep them held.
    sigset_t held;
    sigset_t saved;
    sigfillset(&held);
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    for (unsigned i = 0; i < readers; ++i) {
        readers_.emplace_back([this] { read_blocks_ahead(); });
        pthread_setname_np(readers_.back().native_handle(),
                           ("dbtrawl-rd" + std::to_string(i)).c_str());
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return true;
}

bool FileReader::read_block(uint64_t block, bool by_walker) {
    const size_t place = blocks_->take_place(by_walker);
    if (place == BlockPool::kNoPlace) return false;
    uint8_t* to = blocks_->data(place);
    const size_t from = kFileHeaderBytes + block * kBlockBytes;
    size_t got = 0;
    int error = 0;
    while (got < kBlockBytes) {
        const ssize_t n = pread(fd_, to + got, kBlockBytes - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // The file ends (for this reading) in the first block short of bytes:
    // none after it is read, though one before it may still be.
    if (got < kBlockBytes) {
        uint64_t end = last_block_.load(std::memory_order_relaxed);
        while (block < end && !last_block_.compare_exchange_weak(end, block))
            ;
    }
    blocks_->filled(block, place, got, error);
    return true;
}

void FileReader::read_blocks_ahead() {
    for (;;) {
        const uint64_t block = next_to_read_.fetch_add(1, std::memory_order_relaxed);
        for (uint32_t w = walking_.load(std::memory_order_acquire); block >= w + ahead_;
             w = walking_.load(std::memory_order_acquire)) {
            if (w == UINT32_MAX) return;
            walking_.wait(w, std::memory_order_acquire);
        }
        if (block > last_block_.load(std::memory_order_relaxed) || !read_block(block, false))
            return;
    }
}

bool FileReader::enter(uint64_t block, size_t& place) {
    if (readers_.empty()) {
        if (!read_block(block, true)) return false;
    } else {
        walking_.store(static_cast<uint32_t>(block), std::memory_order_release);
        walking_.notify_all();
    }
    place = blocks_->wait_filled(block);
    if (place == BlockPool::kNoPlace) return false;
    if (blocks_->error(place) != 0) read_errno_ = blocks_->error(place);
    return true;
}

int FileReader::fail(std::string text) {
    error_ = std::move(text);
    return -1;
}

int FileReader::read_failed() {
    return fail(std::string("error reading dump file: ") + std::strerror(read_errno_));
}

std::span<const uint8_t> FileReader::look(size_t need) {
    const uint8_t* here = blocks_->data(place_) + at_;
    if (left() >= need || last(place_)) return {here, std::min(need, left())};
    if (next_place_ == BlockPool::kNoPlace && !enter(block_ + 1, next_place_)) {
        next_place_ = BlockPool::kNoPlace;
        return {here, left()};
    }
    const size_t there = std::min(need - left(), blocks_->bytes(next_place_));
    std::memcpy(gathered_.get(), here, left());
    std::memcpy(gathered_.get() + left(), blocks_->data(next_place_), there);
    return {gathered_.get(), left() + there};
}

void FileReader::advance(size_t n) {
    if (n <= left()) {
        at_ += n;
        return;
    }
    // Into the next block, which look has entered.
    const size_t rest = n - left();
    pass_block();
    at_ = rest;
}

void FileReader::pass_block() {
    // Every frame of it has been handed out.
    blocks_->passed(place_);
    ++block_;
    place_ = next_place_;
    next_place_ = BlockPool::kNoPlace;
    at_ = 0;
}

int FileReader::next(pcap_pkthdr& h, const u_char*& bytes) {
    if (!error_.empty()) return -1;
    if (place_ == BlockPool::kNoPlace && !enter(0, place_)) {
        place_ = BlockPool::kNoPlace;
        return 0;
    }
    // A block walked to its end that is not the file's last: the next one.
    if (left() == 0 && !last(place_)) {
        if (next_place_ == BlockPool::kNoPlace && !enter(block_ + 1, next_place_)) {
            next_place_ = BlockPool::kNoPlace;
            return 0;
        }
        pass_block();
    }
    if (left() == 0) return read_errno_ != 0 ? read_failed() : 0;
    const std::span<const uint8_t> head = look(kRecordHeaderBytes);
    if (head.size() < kRecordHeaderBytes) {
        if (read_errno_ != 0) return read_failed();
        return fail("truncated dump file; tried to read 16 header bytes, only got " +
                    std::to_string(head.size()));
    }
    Cursor c(Bytes(head.data(), head.size()));
    uint32_t sec = 0;
    uint32_t frac = 0;
    uint32_t caplen = 0;
    uint32_t len = 0;
    read_u32(c, big_endian_, sec);
    read_u32(c, big_endian_, frac);
    read_u32(c, big_endian_, caplen);
    read_u32(c, big_endian_, len);
    if (caplen > kMaxCaptureLength) {
        const std::string what = "invalid packet capture length " + std::to_string(caplen);
        return fail(caplen > snapshot_
                        ? what + ", bigger than snaplen of " + std::to_string(snapshot_)
                        : what + ", bigger than maximum of " + std::to_string(kMaxCaptureLength));
    }
    const std::span<const uint8_t> record = look(kRecordHeaderBytes + caplen);
    // libpcap reads a frame longer than the snapshot length in two steps,
    // the snapshot length first: a file that ends in that first step is
    // said to lack bytes of it, one that ends in the rest to lack the frame's.
    if (record.size() < kRecordHeaderBytes + caplen) {
        if (read_errno_ != 0) return read_failed();
        const size_t got = record.size() - kRecordHeaderBytes;
        const uint32_t wanted = got < snapshot_ ? std::min(caplen, snapshot_) : caplen;
        return fail("truncated dump file; tried to read " + std::to_string(wanted) +
                    " captured bytes, only got " + std::to_string(got));
    }
    bytes = record.data() + kRecordHeaderBytes;
    // libpcap keeps a frame within the file's snapshot length. It takes the
    // stamp's two halves as signed numbers from a file in the machine's own
    // byte order and as unsigned ones from the other (nanoseconds brought
    // down to microseconds the same way).
    h.caplen = std::min(caplen, snapshot_);
    h.len = len;
    if (swapped_) {
        h.ts.tv_sec = static_cast<time_t>(sec);
        h.ts.tv_usec = static_cast<suseconds_t>(nanoseconds_ ? frac / 1000 : frac);
    } else {
        const int32_t part = static_cast<int32_t>(frac);
        h.ts.tv_sec = static_cast<time_t>(static_cast<int32_t>(sec));
        h.ts.tv_usec = static_cast<suseconds_t>(nanoseconds_ ? part / 1000 : part);
    }
    advance(kRecordHeaderBytes + caplen);
    prefetch_next_record();
    return 1;
}

void FileReader::prefetch_next_record() const {
    // The blocks were filled by the reading threads, on other cores: the
    // next record's header and the frame's own headers after it are asked
    // for while this frame is handed on, instead of waited for at the
    // next call.
    if (left() < 2 * kCacheLine) return;
    const uint8_t* here = blocks_->data(place_) + at_;
    __builtin_prefetch(here);
    __builtin_prefetch(here + kCacheLine);
}

FileReader* file_reader() {
    static FileReader file;
    return &file;
}

} // namespace dbtrawl
