// An open-addressing hash map from contract ids to small values, for the per-tick look-ups of the
// I/O thread. The server chooses the ids and a full-trades stream brings ~1.5 M of them, so the
// map is kept compact rather than capped: the table holds 8-byte slots (id, value number) at most
// three quarters full, and the values live in fixed-size blocks that are never moved nor
// over-allocated. An id costs its value plus 11 to 22 bytes of table; `clear` gives all back.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace quorvane::wqtr {

template <class Value>
class FlatMap {
public:
    struct Entry {
        Value& value;
        bool inserted;
    };

    // The value of `id`, inserted value-initialised when missing. References stay valid until
    // `clear`.
    Entry find_or_insert(int32_t id) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const auto key = static_cast<uint32_t>(id);
        size_t i = slot_of(key);
        for (; slots_[i].number != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return {value(slots_[i].number - 1), false};
        }
        // Fresh blocks are value-initialised and entries are never reused before `clear` frees
        // the blocks, so the new entry's value is already `Value{}`.
        if (size_ % kBlockSize == 0) blocks_.push_back(std::make_unique<Value[]>(kBlockSize));
        slots_[i] = {key, static_cast<uint32_t>(size_ + 1)};
        return {value(size_++), true};
    }

    Value* find(int32_t id) { return const_cast<Value*>(std::as_const(*this).find(id)); }
    const Value* find(int32_t id) const {
        if (size_ == 0) return nullptr;
        const auto key = static_cast<uint32_t>(id);
        for (size_t i = slot_of(key); slots_[i].number != 0; i = (i + 1) & mask_) {
            if (slots_[i].key == key) return &value(slots_[i].number - 1);
        }
        return nullptr;
    }

    // Empties the map and frees its memory.
    void clear() {
        slots_ = decltype(slots_)();
        blocks_ = decltype(blocks_)();
        size_ = 0;
        mask_ = 0;
        shift_ = 64;
    }
    size_t size() const { return size_; }
    // Heap bytes the map holds.
    size_t allocated_bytes() const {
        return slots_.capacity() * sizeof(Slot) + blocks_.capacity() * sizeof(blocks_[0]) +
               blocks_.size() * kBlockSize * sizeof(Value);
    }

private:
    static constexpr size_t kBlockSize = 1024;
    static constexpr size_t kMinSlots = 16;

    struct Slot {
        uint32_t key = 0;
        uint32_t number = 0;  // 1 + the value's position; 0 marks an empty slot
    };

    Value& value(size_t n) const { return blocks_[n / kBlockSize][n % kBlockSize]; }

    size_t slot_of(uint32_t key) const {
        // Fibonacci hashing spreads consecutive contract ids over the table.
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        const size_t capacity = old.empty() ? kMinSlots : old.size() * 2;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
        for (const Slot& slot : old) {
            if (slot.number == 0) continue;
            size_t i = slot_of(slot.key);
            while (slots_[i].number != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Value[]>> blocks_;
    size_t size_ = 0;
    size_t mask_ = 0;
    unsigned shift_ = 64;
};

}  // namespace quorvane::wqtr
