// A part of a connection's record that only some connections need,
// allocated when first used, so that a record of a connection that never
// needs it (a SYN flood's) stays small. It copies and compares as the part
// itself would; one not made yet reads as a part just made.
#pragma once

#include <memory>
#include <type_traits>

namespace dbtrawl {

template <class T>
class OnDemand {
  public:
    OnDemand() = default;
    OnDemand(const OnDemand& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    OnDemand& operator=(const OnDemand& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    OnDemand(OnDemand&&) noexcept = default;
    OnDemand& operator=(OnDemand&&) noexcept = default;
    ~OnDemand() = default;

    T& get() {
        if (!p_) p_ = std::make_unique<T>();
        return *p_;
    }
    // The part, made anew in its own place: no value is built aside to be
    // moved in.
    T& renew() {
        // Made anew in place, a part must not fail to be built.
        static_assert(std::is_nothrow_default_constructible_v<T>);
        if (!p_) return get();
        std::destroy_at(p_.get());
        std::construct_at(p_.get());
        return *p_;
    }
    // The part if it was made, else null.
    T* find() { return p_.get(); }
    const T* find() const { return p_.get(); }
    void reset() { p_.reset(); }
    // The value, leaving a part just made (the allocation stays).
    T take() {
        if (!p_) return T{};
        T v = std::move(*p_);
        renew();
        return v;
    }
    // The same, put at the back of a queue: moved there once, where
    // pushing what take() returns moves it twice.
    template <class Queue>
    void take_to(Queue& q) {
        if (!p_) {
            q.emplace_back();
            return;
        }
        q.push_back(std::move(*p_));
        renew();
    }
    bool operator==(const OnDemand& o) const {
        static const T fresh{};
        return (p_ ? *p_ : fresh) == (o.p_ ? *o.p_ : fresh);
    }

  private:
    std::unique_ptr<T> p_;
};

} // namespace dbtrawl
