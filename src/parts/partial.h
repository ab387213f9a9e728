// A packet that a segment left unfinished, kept until the next segment of
// its stream completes it: used for MySQL packets and for compressed packets
// alike. Every change of a buffer's size is booked in a running total of
// the memory that all connections hold this way, so that the budget for
// packets in progress is checked without a walk over the connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/sink.h"
#include "parts/on_demand.h"

namespace dbtrawl {

// A buffer kept for reuse by the packets of one stream; a larger one, needed
// only for a long packet, is given back once that packet is done.
constexpr size_t kPartialKeep = 256 << 10;

class PartialPacket {
  public:
    // True while bytes wait to be joined to the next segment.
    bool pending() const { return buf_.find() != nullptr && buf_.find()->pending; }
    size_t size() const { return buf_.find() ? buf_.find()->bytes.size() : 0; }
    size_t capacity() const { return buf_.find() ? buf_.find()->bytes.capacity() : 0; }
    Bytes bytes() const {
        const Buffer* b = buf_.find();
        return b ? Bytes(b->bytes.data(), b->bytes.size()) : Bytes{};
    }

    // Joins data to the waiting bytes and hands them all over for framing:
    // the packet is no longer pending. Joining in the buffer costs one copy
    // per segment of a packet spread over many, not one of everything so far.
    Bytes join(Bytes data, size_t& held);
    // Replaces the contents by data (which may lie in this very buffer,
    // joined earlier) from offset on, and marks them pending.
    void keep(Bytes data, size_t offset, size_t& held);
    // Adds data to the waiting bytes, which stay pending.
    void append(Bytes data, size_t& held);
    // Forgets the waiting bytes; the buffer stays for reuse.
    void drop() {
        if (Buffer* b = buf_.find()) b->pending = false;
    }
    // Gives the buffer back.
    void release(size_t& held);
    // Gives back a buffer grown past kPartialKeep when nothing waits in it.
    void trim(size_t& held);

    bool operator==(const PartialPacket&) const = default;

  private:
    void book(size_t before, size_t& held) const { held = held - before + capacity(); }

    // Made when a stream first leaves a packet unfinished.
    struct Buffer {
        std::vector<uint8_t> bytes;
        bool pending = false;
        bool operator==(const Buffer&) const = default;
    };
    OnDemand<Buffer> buf_;
};

} // namespace dbtrawl
