#include "parts/partial.h"

#include <cstring>

namespace dbtrawl {

Bytes PartialPacket::join(Bytes data, size_t& held) {
    const size_t before = capacity();
    Buffer& b = buf_.get();
    b.pending = false;
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    book(before, held);
    return bytes();
}

void PartialPacket::append(Bytes data, size_t& held) {
    const size_t before = capacity();
    Buffer& b = buf_.get();
    b.bytes.insert(b.bytes.end(), data.begin(), data.end());
    b.pending = true;
    book(before, held);
}

void PartialPacket::keep(Bytes data, size_t offset, size_t& held) {
    const size_t before = capacity();
    Buffer& b = buf_.get();
    Bytes rest = data.subspan(offset);
    if (data.data() == b.bytes.data()) {
        std::memmove(b.bytes.data(), rest.data(), rest.size());
        b.bytes.resize(rest.size());
    } else {
        b.bytes.assign(rest.begin(), rest.end());
    }
    b.pending = true;
    book(before, held);
}

void PartialPacket::release(size_t& held) {
    const size_t before = capacity();
    buf_.reset();
    book(before, held);
}

void PartialPacket::trim(size_t& held) {
    if (!pending() && capacity() > kPartialKeep) release(held);
}

} // namespace dbtrawl
