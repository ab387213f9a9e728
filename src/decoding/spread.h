// Which decoding thread takes a frame. Every frame of a connection, both of
// its directions, must go to the one thread that holds its state, for as
// long as that thread may hold any; within that rule, a new connection goes
// to the thread that holds the fewest connections still open, and of those
// to the one that took the fewest bytes lately, so that a few busy
// connections do not land together on one thread while others have none
// (as a hash of their clients' addresses spreads them), and short
// connections, a thread seldom holding more than one, do not all go to the
// first.
//
// The capture thread remembers each connection's thread in a bounded map.
// A connection is forgotten once it has ended (a FIN from both ends, or a
// reset) and no frame of it has come for the time the decoding thread
// keeps an ended connection's streams (to know a late retransmission).
// One that never ends is kept: its thread keeps its record until its own
// table is full, and a connection that came back after being forgotten
// would be split between two threads.
//
// A connection the map has no room for goes to the thread of its hash, as
// every frame did before. Once that has happened, the frames of a
// connection not in the map may be of one that went by its hash: only a
// connection's first segment (a client's SYN) then claims a place in the
// map, and the rest of an unknown connection's frames keep going by hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "conn/context.h"
#include "conn/table.h"

namespace dbtrawl {

// Connections remembered at most: as many as a decoding thread remembers
// of closed ones.
constexpr size_t kMaxSpread = kMaxClosed;

class Spread {
  public:
    explicit Spread(size_t threads, size_t capacity = kMaxSpread);

    // The thread of a frame captured at time_us; frames that are not TCP
    // segments of the port go by frame_flow's hash.
    size_t thread_of(Context& ctx, Bytes frame, uint32_t wire_len, int64_t time_us);

    // Connections remembered now, and those of them still open on a thread.
    size_t remembered() const { return count_; }
    size_t open_on(size_t thread) const { return open_[thread]; }
    // Bytes the map takes, about.
    size_t memory() const;

  private:
    struct Entry {
        int64_t last_seen = 0;
        uint32_t thread = 0;
        // A FIN seen from the client (1) and from the server (2).
        uint8_t fins = 0;
        bool ended = false;
    };
    // The map: open addressing, probed from the slot of the hash that
    // frame_flow already made, so that every frame costs a slot or two
    // and no division.
    struct Slot {
        ClientAddr client;
        Entry entry;
        bool used = false;
    };
    static constexpr size_t kFirstSlots = 256;
    Entry* find(const ClientAddr& client, size_t hash);
    Entry& insert(const ClientAddr& client, size_t hash, const Entry& e);
    // Into the first free slot from the hash's (there is one).
    Entry& place(const Slot& slot, size_t hash);
    void erase(const ClientAddr& client);
    void grow();
    size_t least_loaded() const;
    // The thread chosen for a frame of these bytes, counted.
    size_t taken(size_t thread, size_t bytes);
    // A frame of a connection the map holds: its end noted, or a new
    // connection on the same client end opened on the same thread.
    void note_segment(Entry& e, uint8_t flags, bool from_server, const ClientAddr& client,
                      int64_t time_us);
    void forget_ended(int64_t now);

    size_t threads_;
    size_t capacity_;
    std::vector<Slot> slots_;
    size_t count_ = 0;
    // Ended connections, in the order they ended, each with the time of its
    // last frame then.
    std::deque<std::pair<ClientAddr, int64_t>> ended_;
    std::vector<uint32_t> open_;
    // Bytes each thread took lately: halved every kRecentFrames frames.
    static constexpr uint64_t kRecentFrames = 1 << 16;
    std::vector<uint64_t> recent_;
    uint64_t frames_ = 0;
    // Some connection went by its hash for want of room.
    bool overflowed_ = false;
};

} // namespace dbtrawl
