#include "framing/inflate.h"

#include <algorithm>
#include <memory>
#include <new>

#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "conn/context.h"
#include "parts/partial.h"

namespace dbtrawl {

namespace {

// The longest payload a compressed packet can announce, and one byte more,
// which tells a payload that inflates to more than announced.
constexpr size_t kMaxInflated = size_t{1} << 24;
constexpr size_t kMinBuffer = 16 << 10;

// zstd frames begin with this magic number (little-endian 0xfd2fb528); a
// zlib stream never does, its first byte naming the deflate method (low
// nibble 8).
constexpr uint8_t kZstdMagic[] = {0x28, 0xb5, 0x2f, 0xfd};

} // namespace

// One decompressor of each kind for all packets of a capture: reset between
// packets, they keep their state and window, so a packet costs no allocation.
struct Inflater {
    std::unique_ptr<uint8_t[]> buffer;
    size_t buffer_size = 0;
    z_stream zlib_stream{};
    bool zlib_ready = false;
    ZSTD_DCtx* zstd_ctx = nullptr;

    Inflater() = default;
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (zlib_ready) inflateEnd(&zlib_stream);
        ZSTD_freeDCtx(zstd_ctx);
    }

    // Room for n bytes, or null. It grows at least twofold, so that packets of
    // rising lengths reallocate only a few times.
    uint8_t* room(size_t n) {
        if (n <= buffer_size) return buffer.get();
        const size_t size = std::clamp(std::max(n, 2 * buffer_size), kMinBuffer, kMaxInflated);
        buffer.reset(new (std::nothrow) uint8_t[size]);
        buffer_size = buffer ? size : 0;
        return buffer.get();
    }
};

void InflaterFree::operator()(Inflater* z) const {
    delete z;
}

namespace {

Inflated result(const uint8_t* dst, size_t produced, uint32_t expected) {
    if (produced != expected) return {INFLATE_WRONG_LENGTH, {}, produced};
    return {INFLATE_OK, Bytes(dst, produced), produced};
}

Inflated with_zlib(Inflater& z, Bytes payload, uint8_t* dst, size_t capacity, uint32_t expected) {
    z_stream& zlib_stream = z.zlib_stream;
    if (!z.zlib_ready) {
        zlib_stream = z_stream{};
        if (inflateInit(&zlib_stream) != Z_OK) return {INFLATE_NO_MEMORY, {}, 0};
        z.zlib_ready = true;
    } else {
        inflateReset(&zlib_stream);
    }
    zlib_stream.next_in = payload.data();
    zlib_stream.avail_in = static_cast<uInt>(payload.size());
    zlib_stream.next_out = dst;
    zlib_stream.avail_out = static_cast<uInt>(capacity);
    const int rc = inflate(&zlib_stream, Z_FINISH);
    const size_t produced = capacity - zlib_stream.avail_out;
    if (rc == Z_STREAM_END) return result(dst, produced, expected);
    if (rc == Z_MEM_ERROR) return {INFLATE_NO_MEMORY, {}, 0};
    // Output full before the stream's end: it holds more than announced.
    if (zlib_stream.avail_out == 0) return {INFLATE_WRONG_LENGTH, {}, produced};
    return {INFLATE_BAD_DATA, {}, 0};
}

Inflated with_zstd(Inflater& z, Bytes payload, uint8_t* dst, size_t capacity, uint32_t expected) {
    if (z.zstd_ctx == nullptr) z.zstd_ctx = ZSTD_createDCtx();
    if (z.zstd_ctx == nullptr) return {INFLATE_NO_MEMORY, {}, 0};
    const size_t n = ZSTD_decompressDCtx(z.zstd_ctx, dst, capacity, payload.data(), payload.size());
    if (ZSTD_isError(n) == 0) return result(dst, n, expected);
    switch (ZSTD_getErrorCode(n)) {
    case ZSTD_error_dstSize_tooSmall:
        return {INFLATE_WRONG_LENGTH, {}, capacity};
    case ZSTD_error_memory_allocation:
        return {INFLATE_NO_MEMORY, {}, 0};
    default:
        return {INFLATE_BAD_DATA, {}, 0};
    }
}

bool is_zstd_frame(Bytes payload) {
    return payload.size() >= sizeof kZstdMagic &&
           std::equal(std::begin(kZstdMagic), std::end(kZstdMagic), payload.begin());
}

} // namespace

Inflated inflate_payload(Context& ctx, Bytes payload, uint32_t expected, bool zstd_agreed) {
    auto& z = ctx.inflater;
    if (!z) z.reset(new (std::nothrow) Inflater);
    if (!z) return {INFLATE_NO_MEMORY, {}, 0};
    const size_t capacity = size_t{expected} + 1;
    uint8_t* dst = z->room(capacity);
    if (dst == nullptr) return {INFLATE_NO_MEMORY, {}, 0};
    if (zstd_agreed && is_zstd_frame(payload))
        return with_zstd(*z, payload, dst, capacity, expected);
    return with_zlib(*z, payload, dst, capacity, expected);
}

void trim_inflate(Context& ctx) {
    Inflater* z = ctx.inflater.get();
    if (z != nullptr && z->buffer_size > kPartialKeep) {
        z->buffer.reset();
        z->buffer_size = 0;
    }
}

} // namespace dbtrawl
