#include "wire/wire.h"

#include <algorithm>
#include <cstring>

namespace dbtrawl {

bool Cursor::skip(size_t n) {
    if (n > remaining()) {
        short_ = true;
        pos_ = b_.size();
        return false;
    }
    pos_ += n;
    return true;
}

Bytes Cursor::bytes(size_t n) {
    if (n > remaining()) {
        short_ = true;
        n = remaining();
    }
    Bytes r = b_.subspan(pos_, n);
    pos_ += n;
    return r;
}

Bytes Cursor::cstr() {
    Bytes r = rest();
    const uint8_t* nul =
        r.empty() ? nullptr : static_cast<const uint8_t*>(std::memchr(r.data(), 0, r.size()));
    if (nul == nullptr) {
        short_ = true;
        pos_ = b_.size();
        return r;
    }
    size_t n = static_cast<size_t>(nul - r.data());
    pos_ += n + 1;
    return r.first(n);
}

Bytes Cursor::counted() {
    uint8_t n = 0;
    if (!u8(n)) return {};
    return bytes(n);
}

bool Cursor::lenenc(uint64_t& v) {
    v = 0;
    uint8_t p = 0;
    if (!u8(p)) return false;
    switch (p) {
    case 0xfc: {
        uint16_t w = 0;
        bool ok = u16(w);
        v = w;
        return ok;
    }
    case 0xfd: {
        uint32_t w = 0;
        bool ok = u24(w);
        v = w;
        return ok;
    }
    case 0xfe:
        return u64(v);
    case 0xff:
        return false;
    default:
        v = p;
        return true;
    }
}

uint64_t Cursor::uint_partial(size_t n) {
    Bytes b = bytes(n);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i)
        v |= static_cast<uint64_t>(b[i]) << (8 * i);
    return v;
}

uint64_t Cursor::lenenc_partial() {
    uint8_t prefix = 0;
    u8(prefix);
    switch (prefix) {
    case 0xfc:
        return uint_partial(2);
    case 0xfd:
        return uint_partial(3);
    case 0xfe:
        return uint_partial(8);
    default:
        return prefix;
    }
}

Bytes Cursor::lenenc_str() {
    uint64_t n = 0;
    if (!lenenc(n)) return {};
    return bytes(n);
}

int decode_len(Bytes p, uint64_t& value) {
    if (p.empty()) return 0;
    auto read = [&](size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n && i + 1 < p.size(); ++i)
            v |= static_cast<uint64_t>(p[i + 1]) << (8 * i);
        return v;
    };
    switch (p[0]) {
    case 0xfc:
        value = read(2);
        return 2;
    case 0xfd:
        value = read(3);
        return 3;
    case 0xfe:
        value = read(8);
        return 8;
    case 0xff:
        return 0;
    default:
        value = p[0];
        return 1;
    }
}

uint32_t G3(Bytes p) {
    uint32_t v = 0;
    for (size_t i = 0; i < 3 && i < p.size(); ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

void dump_pkt_masked(Sink& o, Bytes pkt, std::span<const Secret> secrets) {
    o.put("::DUMP:: ");
    for (size_t i = 0; i < pkt.size(); ++i) {
        const bool secret = std::any_of(secrets.begin(), secrets.end(),
                                        [i](const Secret& s) { return i >= s.from && i < s.to; });
        if (secret) {
            o.put("**");
        } else {
            o.hex2(pkt[i]);
        }
        o.put(' ');
    }
    o.put("::DUMP::");
}

void dump_pkt(Sink& o, Bytes pkt, bool hex_only) {
    o.put("::DUMP:: ");
    for (uint8_t b : pkt) {
        if (!hex_only && b >= 0x20 && b <= 0x7e) {
            o.put(static_cast<char>(b));
        } else {
            o.hex2(b);
        }
        o.put(' ');
    }
    o.put("::DUMP::");
}

} // namespace dbtrawl
