#include "conn/partial.h"

#include <cstring>

namespace dbtrawl {

Bytes PartialPacket::join(Bytes data, size_t& held) {
    const size_t before = buf_.capacity();
    pending_ = false;
    buf_.insert(buf_.end(), data.begin(), data.end());
    book(before, held);
    return bytes();
}

void PartialPacket::append(Bytes data, size_t& held) {
    const size_t before = buf_.capacity();
    buf_.insert(buf_.end(), data.begin(), data.end());
    pending_ = true;
    book(before, held);
}

void PartialPacket::keep(Bytes data, size_t offset, size_t& held) {
    const size_t before = buf_.capacity();
    Bytes rest = data.subspan(offset);
    if (data.data() == buf_.data()) {
        std::memmove(buf_.data(), rest.data(), rest.size());
        buf_.resize(rest.size());
    } else {
        buf_.assign(rest.begin(), rest.end());
    }
    pending_ = true;
    book(before, held);
}

void PartialPacket::release(size_t& held) {
    const size_t before = buf_.capacity();
    std::vector<uint8_t>().swap(buf_);
    pending_ = false;
    book(before, held);
}

void PartialPacket::trim(size_t& held) {
    if (!pending_ && buf_.capacity() > kPartialKeep) release(held);
}

} // namespace dbtrawl
