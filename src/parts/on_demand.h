// A part of a connection's record that only some connections need,
// allocated when first used, so that a record of a connection that never
// needs it (a SYN flood's) stays small. It copies and compares as the part
// itself would; one not made yet reads as a part just made.
#pragma once

#include <memory>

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
    // The part if it was made, else null.
    T* find() { return p_.get(); }
    const T* find() const { return p_.get(); }
    void reset() { p_.reset(); }
    // The value, leaving a part just made (the allocation stays).
    T take() {
        if (!p_) return T{};
        T v = std::move(*p_);
        *p_ = T{};
        return v;
    }
    bool operator==(const OnDemand& o) const {
        static const T fresh{};
        return (p_ ? *p_ : fresh) == (o.p_ ? *o.p_ : fresh);
    }

  private:
    std::unique_ptr<T> p_;
};

} // namespace dbtrawl
