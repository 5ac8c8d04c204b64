/*
 * Packs contracts into a fixed 28-byte record so they can be stored in the flat map, and keeps any
 * that do not fit whole in `unpacked_`. Each id lives in only one of the two stores: `assign`
 * removes or blanks the other copy, `lookup` tries the packed entry first, and `snapshot` merges
 * both stores into one map.
 */
#include "quorvane/wqtr/contract_map.hpp"

#include <cstring>
#include <utility>
#include <vector>

namespace quorvane::wqtr {
namespace {

enum Flag : uint8_t {
    kPresent = 1,
    kHasExpiration = 2,
    kHasIsCall = 4,
    kIsCall = 8,
    kHasStrike = 16,
};

}  // namespace

std::optional<ContractMap::Packed> ContractMap::Packed::pack(const Contract& contract) {
    const auto sec_type = static_cast<int32_t>(contract.sec_type);
    // The security type must fit the one-byte `sec_type` field.
    if (contract.root.size() > kMaxRootBytes || sec_type < 0 || sec_type > 0xFF)
        return std::nullopt;
    // Zero-initialised so unused root bytes and absent fields are zero. `kPresent` below makes
    // `flags` non-zero, which is how `present` tells a real entry from a blanked one.
    Packed p{};
    std::memcpy(p.root.data(), contract.root.data(), contract.root.size());
    p.root_size = static_cast<uint8_t>(contract.root.size());
    p.sec_type = static_cast<uint8_t>(sec_type);
    p.flags = kPresent;
    if (contract.expiration) {
        p.flags |= kHasExpiration;
        p.expiration = *contract.expiration;
    }
    // `kHasIsCall` records that the flag exists and `kIsCall` holds its value, so an absent flag
    // and a put unpack differently.
    if (contract.is_call) p.flags |= *contract.is_call ? kHasIsCall | kIsCall : kHasIsCall;
    if (contract.strike) {
        p.flags |= kHasStrike;
        p.strike = *contract.strike;
    }
    return p;
}

Contract ContractMap::Packed::unpack() const {
    Contract c;
    c.root.assign(root.data(), root_size);
    c.sec_type = static_cast<vxbe::SecType>(sec_type);
    if (flags & kHasExpiration) c.expiration = expiration;
    if (flags & kHasIsCall) c.is_call = (flags & kIsCall) != 0;
    if (flags & kHasStrike) c.strike = strike;
    return c;
}

void ContractMap::assign(int32_t id, const Contract& contract) {
    // Packed before locking, so the lock covers only the table update.
    const std::optional<Packed> packed = Packed::pack(contract);
    std::lock_guard lock(mutex_);
    if (packed) {
        packed_.find_or_insert(id).value = *packed;
        // Drops an older whole copy. Otherwise `snapshot`, whose `emplace` keeps the unpacked copy
        // when both exist, would disagree with `lookup`. The emptiness test skips hashing when no
        // contract has failed to pack.
        if (!unpacked_.empty()) unpacked_.erase(id);
        return;
    }
    // Kept whole; a packed entry of the id, if any, is marked as no contract.
    unpacked_.insert_or_assign(id, contract);
    // Blanked rather than removed, since the flat map has no removal; `lookup` then falls through
    // to `unpacked_`.
    if (Packed* old = packed_.find(id)) *old = Packed{};
}

void ContractMap::clear() {
    FlatMap<Packed> packed;
    Map unpacked;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock and freed when the locals go out of scope, so the memory is
        // given back outside the lock.
        packed.swap(packed_);
        unpacked.swap(unpacked_);
    }
}

ContractMap::Map ContractMap::snapshot() const {
    // Copied packed under the lock, unpacked after it: the I/O thread waits for a copy of the
    // entries only, not for the map made of them.
    std::vector<std::pair<int32_t, Packed>> entries;
    Map out;
    {
        std::lock_guard lock(mutex_);
        entries.reserve(packed_.size());
        packed_.for_each([&](int32_t id, const Packed& p) {
            if (p.present()) entries.emplace_back(id, p);
        });
        out = unpacked_;
    }
    out.reserve(out.size() + entries.size());
    for (const auto& [id, p] : entries) out.emplace(id, p.unpack());
    return out;
}

std::optional<Contract> ContractMap::lookup(int32_t id) const {
    std::lock_guard lock(mutex_);
    // A blanked entry counts as missing here.
    if (const Packed* p = packed_.find(id); p && p->present()) return p->unpack();
    const auto it = unpacked_.find(id);
    if (it == unpacked_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quorvane::wqtr
