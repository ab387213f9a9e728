#include "capture/secrets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "connection/tls_follow.h"
#include "wire/wire.h"

namespace dbtrawl {

namespace {

constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kSecretsBlock = 0x0000000A;
// Blocks of packets: obsolete, simple, enhanced.
constexpr uint32_t kPacketBlocks[] = {2, 3, 6};
// No key log of a few connections comes near; a larger length is damage.
constexpr uint32_t kMaxSecretsBlock = 64 << 20;

bool is_packet_block(uint32_t type) {
    for (uint32_t t : kPacketBlocks)
        if (t == type) return true;
    return false;
}

uint32_t u32_in(Cursor& c, bool little_endian) {
    uint32_t v = 0;
    if (little_endian) {
        c.u32(v);
    } else {
        c.u32be(v);
    }
    return v;
}

// The file mapped whole, read block by block a step ahead of libpcap: at
// the packet block libpcap hands over next, every block in front of it
// read. libpcap reads the same pages, so the mapping costs no second read
// of the file.
struct Walk {
    const uint8_t* map = nullptr;
    size_t size = 0;
    size_t pos = 0;
    bool little_endian = true;
    bool ahead = false; // at a packet block libpcap has not handed over yet
    bool ended = true;  // the blocks' end, or damage: nothing more to read
};

Walk& walk() {
    static Walk w;
    return w;
}

// The type and length of the block at the walk's place; a section header's
// byte order read from it. False at the end of the file or damage.
bool block_head(Walk& w, uint32_t& type, uint32_t& length) {
    Cursor c(Bytes(w.map, w.size));
    if (!c.skip(w.pos)) return false;
    Cursor head(c.bytes(12));
    if (head.is_short()) return false;
    uint32_t le_type = 0;
    head.u32(le_type);
    head.skip(4);
    if (le_type == kSectionHeader) {
        uint32_t m = 0;
        head.u32(m);
        if (m != kByteOrderMagic && m != __builtin_bswap32(kByteOrderMagic)) return false;
        w.little_endian = m == kByteOrderMagic;
    }
    Cursor fields(Bytes(w.map + w.pos, 8));
    type = u32_in(fields, w.little_endian);
    length = u32_in(fields, w.little_endian);
    return length >= 12 && length % 4 == 0 && length <= w.size - w.pos;
}

// Reads the blocks up to the next packet block, feeding the key logs the
// secrets on the way.
void walk_to_packet(Walk& w) {
    uint32_t type = 0;
    uint32_t length = 0;
    while (block_head(w, type, length)) {
        if (is_packet_block(type)) {
            w.ahead = true;
            return;
        }
        if (type == kSecretsBlock && length <= kMaxSecretsBlock)
            add_capture_secrets(Bytes(w.map + w.pos, length), w.little_endian);
        w.pos += length;
    }
    w.ended = true;
}

} // namespace

void read_capture_secrets(const char* path) {
    close_capture_secrets();
    // A pipe or a device is left alone: opening one may wait for a writer.
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 12;
    void* map = regular
                    ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
                    : MAP_FAILED;
    close(fd);
    if (map == MAP_FAILED) return;
    Walk& w = walk();
    w = Walk{static_cast<const uint8_t*>(map), static_cast<size_t>(st.st_size)};
    w.ended = false;
    uint32_t type = 0;
    uint32_t length = 0;
    if (!block_head(w, type, length) || type != kSectionHeader) return close_capture_secrets();
    walk_to_packet(w);
}

void read_secrets_before_packet() {
    Walk& w = walk();
    if (w.ended) return;
    if (!w.ahead) {
        // The packet block libpcap handed over last is passed.
        uint32_t type = 0;
        uint32_t length = 0;
        if (!block_head(w, type, length)) {
            w.ended = true;
            return;
        }
        w.pos += length;
        walk_to_packet(w);
    }
    w.ahead = false;
}

void close_capture_secrets() {
    Walk& w = walk();
    if (w.map != nullptr) munmap(const_cast<uint8_t*>(w.map), w.size);
    w = Walk{};
}

} // namespace dbtrawl
