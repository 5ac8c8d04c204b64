// An open-addressing hash map from contract ids to small values, for the per-contract state of
// the I/O thread. The server chooses the ids and a full-trades stream brings ~1.5 M of them, so the
// map is kept compact rather than capped: the table holds 8-byte slots (id, value number) at most
// three quarters full, and the values live in fixed-size blocks that are never moved. An id costs
// its value plus 11 to 22 bytes of table. Table and blocks are pages from `Pages` (zero-filled:
// an empty table needs no writes, a block's unused tail no memory), so `clear` gives all of it
// back to the system at once (from the heap, a table cleared at market open or close would stay
// resident until the allocator chose to trim). `Pages` is AnonymousPages or a class like it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvane/base/anonymous_pages.hpp"

namespace quorvane::wqtr {

template <class Value, class Pages = AnonymousPages>
class FlatMap {
public:
    struct Entry {
        Value& value;
        bool inserted;
    };

    FlatMap() = default;
    ~FlatMap() { clear(); }
    FlatMap(const FlatMap&) = delete;
    FlatMap& operator=(const FlatMap&) = delete;

    // The value of `id`, inserted value-initialised when missing. References stay valid until
    // `clear`. When memory runs out it throws std::bad_alloc and the map is as it was.
    Entry find_or_insert(int32_t id) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const auto key = static_cast<uint32_t>(id);
        size_t i = slot_of(key, mask_, shift_);
        for (; slots_[i].number != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return {value(slots_[i].number - 1), false};
        }
        if (size_ % kBlockSize == 0) blocks_.push_back(Region<Value>(kBlockSize));
        Value& fresh = *std::construct_at(&value(size_));
        slots_[i] = {key, static_cast<uint32_t>(size_ + 1)};
        ++size_;
        return {fresh, true};
    }

    Value* find(int32_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }
    const Value* find(int32_t id) const {
        if (size_ == 0) return nullptr;
        const auto key = static_cast<uint32_t>(id);
        for (size_t i = slot_of(key, mask_, shift_); slots_[i].number != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &value(slots_[i].number - 1);
        }
        return nullptr;
    }

    // Calls f(id, value) for every entry, in no particular order.
    template <class F>
    void for_each(F&& f) const {
        for (size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].number != 0)
                f(static_cast<int32_t>(slots_[i].key), value(slots_[i].number - 1));
        }
    }

    // Empties the map and gives its memory back.
    void clear() {
        if constexpr (!std::is_trivially_destructible_v<Value>) {
            for (size_t n = 0; n < size_; ++n) std::destroy_at(&value(n));
        }
        slots_ = Region<Slot>();
        blocks_ = std::vector<Region<Value>>();
        size_ = 0;
        mask_ = 0;
        shift_ = 64;
    }
    void swap(FlatMap& other) noexcept {
        std::swap(slots_, other.slots_);
        blocks_.swap(other.blocks_);
        std::swap(size_, other.size_);
        std::swap(mask_, other.mask_);
        std::swap(shift_, other.shift_);
    }
    size_t size() const { return size_; }
    // Bytes the map holds: table and blocks (pages of a block not yet reached are not resident).
    size_t allocated_bytes() const {
        return slots_.size() * sizeof(Slot) + blocks_.capacity() * sizeof(Region<Value>) +
               blocks_.size() * kBlockSize * sizeof(Value);
    }

private:
    // Values per block: about 256 KiB, a power of two.
    static constexpr size_t kBlockSize =
        std::bit_floor(std::max<size_t>(1, (size_t{256} << 10) / sizeof(Value)));
    static constexpr size_t kMinSlots = 16;

    // Zero bytes are an empty slot, as `Pages` hands them out.
    struct Slot {
        uint32_t key;
        uint32_t number;  // 1 + the value's position; 0 marks an empty slot
    };

    // Pages for `count` objects of T, given back when dropped.
    template <class T>
    class Region {
    public:
        Region() = default;
        explicit Region(size_t count) : pages_(count * sizeof(T)) {}

        T& operator[](size_t i) const {
            return static_cast<T*>(static_cast<void*>(pages_.data()))[i];
        }
        size_t size() const { return pages_.size() / sizeof(T); }

    private:
        Pages pages_;
    };

    Value& value(size_t n) const { return blocks_[n / kBlockSize][n % kBlockSize]; }

    static size_t slot_of(uint32_t key, size_t mask, unsigned shift) {
        // Fibonacci hashing spreads consecutive contract ids over the table.
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift) & mask;
    }

    // The new table is made before the old one is touched: when it cannot be had, the map is as
    // it was.
    void grow() {
        const size_t capacity = slots_.size() == 0 ? kMinSlots : slots_.size() * 2;
        Region<Slot> next(capacity);
        const size_t mask = capacity - 1;
        const auto shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (size_t j = 0; j < slots_.size(); ++j) {
            const Slot& slot = slots_[j];
            if (slot.number == 0) continue;
            size_t i = slot_of(slot.key, mask, shift);
            while (next[i].number != 0) i = (i + 1) & mask;
            next[i] = slot;
        }
        slots_ = std::move(next);
        mask_ = mask;
        shift_ = shift;
    }

    Region<Slot> slots_;
    std::vector<Region<Value>> blocks_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace quorvane::wqtr
