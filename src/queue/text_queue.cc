#include "queue/text_queue.h"

#include <algorithm>
#include <cstring>

namespace dbtrawl {

TextQueue::TextQueue(size_t bytes, size_t threads)
    : ring_(threads == 0 ? bytes : bytes / 2),
      max_blocks_(threads == 0 ? 0 : std::max(bytes / 2 / kBlockBytes, 2 * threads)) {}

void TextQueue::push_in_block(int fd, std::span<const char> text, char* owner) {
    const Handed h{text.data(), text.size(), owner};
    ring_.push_waiting(std::span(reinterpret_cast<const uint8_t*>(&h), sizeof h),
                       static_cast<uint32_t>(fd), kOwnBlock);
}

char* TextQueue::take_block() {
    std::unique_lock lock(blocks_lock_);
    if (free_.empty() && blocks_.size() < max_blocks_) {
        // Not zeroed: only what is printed into it is ever read.
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
        return blocks_.back().get();
    }
    block_free_.wait(lock, [this] { return !free_.empty(); });
    char* block = free_.back();
    free_.pop_back();
    return block;
}

void TextQueue::give_back(char* block) {
    {
        std::lock_guard lock(blocks_lock_);
        free_.push_back(block);
    }
    block_free_.notify_one();
}

bool TextQueue::front(Block& block) {
    FrameQueue::Item item;
    if (!ring_.front(item)) return false;
    block.end = item.kind == FrameQueue::Kind::end;
    block.fd = static_cast<int>(item.wire_len);
    if (item.time_us == kOwnBlock) {
        Handed h{};
        std::memcpy(&h, item.bytes.data(), sizeof h);
        front_block_ = h.owner;
        block.text = std::span<const char>(h.text, h.n);
    } else {
        front_block_ = nullptr;
        block.text = std::span(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size());
    }
    return true;
}

void TextQueue::pop() {
    ring_.pop();
    if (front_block_ == nullptr) return;
    give_back(front_block_);
    front_block_ = nullptr;
}

} // namespace dbtrawl
