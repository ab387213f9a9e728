// A first-in first-out queue over a vector, for what a connection owes:
// the states its pipelined commands lead to and the commands waiting for
// their replies. It takes no memory while empty (a std::deque allocates
// on construction, in every record); taken items come off its front by an
// index, the rest moved down once the taken ones are half of it, so the
// work per item stays constant; its memory is given back when it empties
// after a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace dbtrawl {

template <class T>
class Fifo {
  public:
    using iterator = typename std::vector<T>::iterator;
    using const_iterator = typename std::vector<T>::const_iterator;

    bool empty() const { return head_ == items_.size(); }
    size_t size() const { return items_.size() - head_; }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    T& back() { return items_.back(); }
    const T& back() const { return items_.back(); }
    iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
    const_iterator end() const { return items_.end(); }

    void push_back(T&& v) {
        move_down();
        items_.push_back(std::move(v));
    }
    void push_back(const T& v) {
        move_down();
        items_.push_back(v);
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        move_down();
        return items_.emplace_back(std::forward<Args>(args)...);
    }
    void pop_front() {
        // The last item goes with the queue's own clearing; an earlier one's
        // belongings go now, not when the queue next moves down.
        if (size() == 1) return clear();
        items_[head_++] = T{};
    }
    void pop_back() {
        items_.pop_back();
        if (empty()) clear();
    }
    void clear() {
        if (items_.capacity() > kKept) {
            std::vector<T>().swap(items_);
        } else {
            items_.clear();
        }
        head_ = 0;
    }
    bool operator==(const Fifo& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

  private:
    // Once the taken items are half of the vector, the rest move down.
    void move_down() {
        if (head_ > 0 && head_ * 2 >= items_.size()) {
            items_.erase(items_.begin(), begin());
            head_ = 0;
        }
    }
    // A queue of a few items keeps its memory: most connections that
    // pipeline at all send two or three commands at once.
    static constexpr size_t kKept = 4;
    std::vector<T> items_;
    size_t head_ = 0;
};

} // namespace dbtrawl
