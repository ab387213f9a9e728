#include "decoding/spread.h"

#include <algorithm>

#include "frame/frame.h"
#include "stream/stream.h"

namespace dbtrawl {

namespace {

bool opens_connection(uint8_t flags) {
    return (flags & (TH_SYN | TH_ACK)) == TH_SYN;
}

} // namespace

Spread::Spread(size_t threads, size_t capacity)
    : threads_(std::max<size_t>(threads, 1)), capacity_(capacity), open_(threads_, 0),
      recent_(threads_, 0) {}

size_t Spread::thread_of(Context& ctx, Bytes frame, uint32_t wire_len, int64_t time_us) {
    if (threads_ == 1) return 0;
    FrameFlow flow;
    if (!frame_flow(ctx, frame, wire_len, flow)) return taken(flow.hash % threads_, frame.size());
    forget_ended(time_us);
    if (Entry* known = find(flow.client, flow.hash)) {
        note_segment(*known, flow.flags, flow.from_server, flow.client, time_us);
        return taken(known->thread, frame.size());
    }
    // After an overflow, a connection not remembered may be one that went
    // by its hash: only a connection that begins here is surely new.
    const bool room = count_ < capacity_;
    if (!room) overflowed_ = true;
    if (!room || (overflowed_ && !opens_connection(flow.flags)))
        return taken(flow.hash % threads_, frame.size());
    Entry e;
    e.thread = static_cast<uint32_t>(least_loaded());
    ++open_[e.thread];
    Entry& in = insert(flow.client, flow.hash, e);
    note_segment(in, flow.flags, flow.from_server, flow.client, time_us);
    return taken(in.thread, frame.size());
}

Spread::Entry* Spread::find(const ClientAddr& client, size_t hash) {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask; slots_[i].used; i = (i + 1) & mask)
        if (slots_[i].client == client) return &slots_[i].entry;
    return nullptr;
}

Spread::Entry& Spread::insert(const ClientAddr& client, size_t hash, const Entry& e) {
    // At most half full: a probe seldom passes more than a slot or two.
    if (2 * (count_ + 1) > slots_.size()) grow();
    ++count_;
    return place(Slot{client, e, true}, hash);
}

Spread::Entry& Spread::place(const Slot& slot, size_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used)
        i = (i + 1) & mask;
    slots_[i] = slot;
    return slots_[i].entry;
}

void Spread::grow() {
    std::vector<Slot> old(std::max<size_t>(2 * slots_.size(), kFirstSlots));
    old.swap(slots_);
    for (const Slot& s : old)
        if (s.used) place(s, ClientHash{}(s.client));
}

void Spread::erase(const ClientAddr& client) {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    size_t i = ClientHash{}(client)&mask;
    while (slots_[i].used && !(slots_[i].client == client))
        i = (i + 1) & mask;
    if (!slots_[i].used) return;
    // The slots after it in its run move back where their probe would
    // pass over the hole, so that no probe stops short of them.
    for (size_t j = (i + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
        const size_t home = ClientHash{}(slots_[j].client) & mask;
        const bool passes_hole = i <= j ? (home <= i || home > j) : (home <= i && home > j);
        if (!passes_hole) continue;
        slots_[i] = slots_[j];
        i = j;
    }
    slots_[i].used = false;
    --count_;
}

size_t Spread::least_loaded() const {
    size_t best = 0;
    for (size_t i = 1; i < threads_; ++i) {
        if (open_[i] < open_[best] || (open_[i] == open_[best] && recent_[i] < recent_[best]))
            best = i;
    }
    return best;
}

size_t Spread::taken(size_t thread, size_t bytes) {
    recent_[thread] += bytes;
    if (++frames_ % kRecentFrames == 0) {
        for (uint64_t& b : recent_)
            b /= 2;
    }
    return thread;
}

void Spread::note_segment(Entry& e, uint8_t flags, bool from_server, const ClientAddr& client,
                          int64_t time_us) {
    e.last_seen = time_us;
    if (e.ended) {
        if (!opens_connection(flags)) return;
        // The client end is taken again by a new connection: it stays where
        // the thread may still know the old one's streams.
        e.ended = false;
        e.fins = 0;
        ++open_[e.thread];
    }
    if (flags & TH_FIN) e.fins |= from_server ? 2 : 1;
    if ((flags & TH_RST) == 0 && e.fins != 3) return;
    e.ended = true;
    --open_[e.thread];
    ended_.emplace_back(client, time_us);
}

void Spread::forget_ended(int64_t now) {
    // A decoding thread forgets an ended connection's streams once a frame
    // comes this long after its last one; frames since (late ones, or a new
    // connection) keep it longer.
    while (!ended_.empty() && now - ended_.front().second > kClosedMemory) {
        const auto [client, at] = ended_.front();
        ended_.pop_front();
        const Entry* e = find(client, ClientHash{}(client));
        if (e == nullptr || !e->ended) continue;
        if (e->last_seen != at) {
            // Seen since: its newer time decides.
            ended_.emplace_back(client, e->last_seen);
            continue;
        }
        erase(client);
    }
}

size_t Spread::memory() const {
    return slots_.size() * sizeof(Slot) + ended_.size() * sizeof(ended_.front()) +
           open_.size() * (sizeof(open_.front()) + sizeof(recent_.front()));
}

} // namespace dbtrawl
