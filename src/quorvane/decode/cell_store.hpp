// How a DataTable stores its cells: eight bytes per cell, the kind in the low three bits and the
// content above it. Contents too wide for the rest (numbers beyond 61 bits, price types beyond 29
// bits, epochs from 2^48 ms, texts of 2 MiB or more) go whole into a side list that the cell then
// points to. Part of DataTable's implementation; nothing outside decode/ needs it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace quorvane::decode {

namespace cell_bits {

inline constexpr uint64_t kTagMask = 7;
inline constexpr uint64_t kSpilled = 7;  // the other tags are the CellKind values

// Tests and contents of storage forms for the hot readers (the tags equal CellKind values).
constexpr bool is_number(uint64_t bits) { return (bits & kTagMask) == 2; }
constexpr bool is_price(uint64_t bits) { return (bits & kTagMask) == 3; }
constexpr int64_t number(uint64_t bits) { return static_cast<int64_t>(bits) >> 3; }
constexpr int32_t price_value(uint64_t bits) { return static_cast<int32_t>(bits >> 32); }
constexpr int32_t price_type(uint64_t bits) {
    return static_cast<int32_t>(static_cast<uint32_t>(bits)) >> 3;
}

constexpr bool fits_signed(int64_t v, int bits) {
    return v >= -(int64_t{1} << (bits - 1)) && v < (int64_t{1} << (bits - 1));
}

}  // namespace cell_bits

// A growable array of trivially copyable values whose new room is left uninitialised, so that
// the decoder can write a row's cells through a plain pointer.
template <class T>
class PodBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodBuffer() = default;
    PodBuffer(const PodBuffer& o) { *this = o; }
    PodBuffer& operator=(const PodBuffer& o) {
        if (this != &o) {
            size_ = 0;
            reserve(o.size_);
            if (o.size_) std::memcpy(data_.get(), o.data_.get(), o.size_ * sizeof(T));
            size_ = o.size_;
        }
        return *this;
    }
    PodBuffer(PodBuffer&& o) noexcept { *this = std::move(o); }
    PodBuffer& operator=(PodBuffer&& o) noexcept {
        data_ = std::move(o.data_);
        size_ = std::exchange(o.size_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        return *this;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T* data() { return data_.get(); }
    const T* data() const { return data_.get(); }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    void reserve(size_t n) {
        if (n > capacity_) reallocate(n);
    }
    // Room for `extra` more values after the last one (growing geometrically); the caller writes
    // them and then calls set_size.
    T* room(size_t extra) {
        if (extra > capacity_ - size_) reallocate(std::max(size_ + extra, 2 * capacity_));
        return data_.get() + size_;
    }
    void set_size(size_t n) { size_ = n; }
    void push_back(T v) { *room(1) = v, ++size_; }

private:
    void reallocate(size_t n) {
        auto bigger = std::make_unique_for_overwrite<T[]>(n);
        if (size_) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(T));
        data_ = std::move(bigger);
        capacity_ = n;
    }

    std::unique_ptr<T[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace quorvane::decode
