#include "capture/secrets.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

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

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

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

// A block's type and length; a section header's byte order read from it.
struct BlockHead {
    uint32_t type = 0;
    uint32_t length = 0;
    size_t read = 0; // bytes of the block taken from the file
};

bool read_head(std::FILE* f, bool& little_endian, BlockHead& h) {
    uint8_t raw[12];
    if (std::fread(raw, 1, 8, f) != 8) return false;
    h.read = 8;
    Cursor type(Bytes(raw, 4));
    uint32_t le_type = 0;
    type.u32(le_type);
    if (le_type == kSectionHeader) {
        // The section's byte order comes after its length.
        if (std::fread(raw + 8, 1, 4, f) != 4) return false;
        h.read = 12;
        Cursor magic(Bytes(raw + 8, 4));
        uint32_t m = 0;
        magic.u32(m);
        if (m != kByteOrderMagic && m != __builtin_bswap32(kByteOrderMagic)) return false;
        little_endian = m == kByteOrderMagic;
    }
    Cursor c(Bytes(raw, 8));
    h.type = u32_in(c, little_endian);
    h.length = u32_in(c, little_endian);
    return h.length >= 12 && h.length % 4 == 0 && h.length >= h.read;
}

// v as the section writes it.
void put_u32(uint8_t* p, uint32_t v, bool little_endian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = little_endian ? 8 * i : 8 * (3 - i);
        p[i] = static_cast<uint8_t>(v >> shift);
    }
}

// The block whole, from its type to its trailing length, as the key logs
// take it: its head again, then the rest from the file.
void take_secrets(std::FILE* f, const BlockHead& h, bool little_endian) {
    if (h.length > kMaxSecretsBlock) return;
    std::vector<uint8_t> block(h.length);
    put_u32(block.data(), h.type, little_endian);
    put_u32(block.data() + 4, h.length, little_endian);
    if (std::fread(block.data() + 8, 1, h.length - 8, f) != h.length - 8) return;
    add_capture_secrets(Bytes(block), little_endian);
}

} // namespace

void read_capture_secrets(const char* path) {
    struct stat st {};
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::unique_ptr<std::FILE, FileClose> f(std::fopen(path, "rb"));
    if (!f) return;
    bool little_endian = true;
    BlockHead h;
    bool first = true;
    while (read_head(f.get(), little_endian, h)) {
        if (first && h.type != kSectionHeader) return;
        first = false;
        if (is_packet_block(h.type)) return;
        if (h.type == kSecretsBlock) {
            take_secrets(f.get(), h, little_endian);
        } else if (std::fseek(f.get(), static_cast<long>(h.length - h.read), SEEK_CUR) != 0) {
            return;
        }
    }
}

} // namespace dbtrawl
