#include "capture/file_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
// The block the file is read into: a few hundred frames at a time, with
// room for the largest record behind what is left of the last block.
constexpr size_t kReadBytes = 256 << 10;
constexpr size_t kBufferBytes = kReadBytes + kRecordHeaderBytes + kMaxCaptureLength;

bool read_u32(Cursor& c, bool big_endian, uint32_t& v) {
    return big_endian ? c.u32be(v) : c.u32(v);
}

} // namespace

void FileReader::close() {
    buf_.reset();
    fd_ = -1;
    read_errno_ = 0;
    error_.clear();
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
    snapshot_ = static_cast<uint32_t>(pcap_snapshot(h));
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    buf_ = std::make_unique<uint8_t[]>(kBufferBytes);
    fd_ = fd;
    file_at_ = kFileHeaderBytes;
    at_ = 0;
    end_ = 0;
    eof_ = false;
    return true;
}

int FileReader::fail(std::string text) {
    error_ = std::move(text);
    return -1;
}

int FileReader::read_failed() {
    return fail(std::string("error reading dump file: ") + std::strerror(read_errno_));
}

bool FileReader::fill(size_t need) {
    if (end_ - at_ >= need) return true;
    // What is left of the block moves to its start, and the file's next
    // bytes come behind it.
    std::memmove(buf_.get(), buf_.get() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    while (end_ < need && !eof_) {
        const ssize_t n =
            pread(fd_, buf_.get() + end_, kBufferBytes - end_, static_cast<off_t>(file_at_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) read_errno_ = errno;
            eof_ = true;
            break;
        }
        end_ += static_cast<size_t>(n);
        file_at_ += static_cast<size_t>(n);
    }
    return end_ - at_ >= need;
}

int FileReader::next(pcap_pkthdr& h, const u_char*& bytes) {
    if (!error_.empty()) return -1;
    if (!fill(kRecordHeaderBytes) && end_ == at_) return read_errno_ != 0 ? read_failed() : 0;
    Cursor c(Bytes(buf_.get() + at_, end_ - at_));
    uint32_t sec = 0;
    uint32_t frac = 0;
    uint32_t caplen = 0;
    uint32_t len = 0;
    if (c.remaining() < kRecordHeaderBytes) {
        if (read_errno_ != 0) return read_failed();
        return fail("truncated dump file; tried to read 16 header bytes, only got " +
                    std::to_string(c.remaining()));
    }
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
    // libpcap reads a frame longer than the snapshot length in two steps,
    // the snapshot length first: a file that ends in that first step is
    // said to lack bytes of it, one that ends in the rest to lack the frame's.
    if (c.remaining() < caplen && fill(kRecordHeaderBytes + caplen))
        c = Cursor(Bytes(buf_.get() + at_ + kRecordHeaderBytes, end_ - at_ - kRecordHeaderBytes));
    if (c.remaining() < caplen) {
        if (read_errno_ != 0) return read_failed();
        const uint32_t wanted = c.remaining() < snapshot_ ? std::min(caplen, snapshot_) : caplen;
        return fail("truncated dump file; tried to read " + std::to_string(wanted) +
                    " captured bytes, only got " + std::to_string(c.remaining()));
    }
    bytes = c.bytes(caplen).data();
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
    at_ += kRecordHeaderBytes + caplen;
    return 1;
}

FileReader* file_reader() {
    static FileReader file;
    return &file;
}

} // namespace dbtrawl
