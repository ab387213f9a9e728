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
    if (Entry* known = find(flow.client)) {
        note_segment(*known, flow.flags, flow.from_server, flow.client, time_us);
        return taken(known->thread, frame.size());
    }
    // After an overflow, a connection not remembered may be one that went
    // by its hash: only a connection that begins here is surely new.
    const bool room = map_.size() < capacity_;
    if (!room) overflowed_ = true;
    if (!room || (overflowed_ && !opens_connection(flow.flags)))
        return taken(flow.hash % threads_, frame.size());
    Entry e;
    e.thread = static_cast<uint32_t>(least_loaded());
    ++open_[e.thread];
    auto in = map_.emplace(flow.client, e).first;
    last_ = &*in;
    note_segment(in->second, flow.flags, flow.from_server, flow.client, time_us);
    return taken(in->second.thread, frame.size());
}

Spread::Entry* Spread::find(const ClientAddr& client) {
    if (last_ != nullptr && last_->first == client) return &last_->second;
    auto it = map_.find(client);
    if (it == map_.end()) return nullptr;
    last_ = &*it;
    return &it->second;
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
        auto it = map_.find(client);
        if (it == map_.end() || !it->second.ended || it->second.last_seen != at) {
            // Opened again, or seen since: its newer place in the queue, if
            // any, decides.
            if (it != map_.end() && it->second.ended)
                ended_.emplace_back(client, it->second.last_seen);
            continue;
        }
        if (last_ == &*it) last_ = nullptr;
        map_.erase(it);
    }
}

size_t Spread::memory() const {
    // A node holds the pair, the next node's address and the hash.
    const size_t node = sizeof(std::pair<const ClientAddr, Entry>) + 2 * sizeof(void*);
    return map_.size() * node + map_.bucket_count() * sizeof(void*) +
           ended_.size() * sizeof(ended_.front()) +
           open_.size() * (sizeof(open_.front()) + sizeof(recent_.front()));
}

} // namespace dbtrawl
