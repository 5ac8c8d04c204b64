/*
 * Encodes, decodes and prints contracts in their byte form. `append_bytes` writes the form that
 * `to_bytes` returns, and `from_bytes` reads it back, checking each length before reading the byte
 * it guards. Decoding errors carry the refused byte and become text through
 * `ContractParseError::to_string`.
 */
#include "quorvane/wqtr/contract.hpp"

#include <fmt/format.h>

#include "quorvane/base/utf8.hpp"
#include "quorvane/wqtr/big_endian.hpp"

namespace quorvane::wqtr {

Result<void> Contract::append_bytes(std::vector<uint8_t>& out) const {
    // The length check comes before any push, so a refused contract leaves `out` untouched.
    if (root.size() > kMaxRootBytes) {
        return Error::wqtr_protocol(
            fmt::format("contract root too long: {} bytes (max {})", root.size(), kMaxRootBytes));
    }
    const bool is_option = sec_type == vxbe::SecType::Option;
    // The total size counts the size byte, the length byte and the type byte, plus 9 for an
    // option's two integers and call flag. "AAPL" as a stock gives 4 + 3 = 7, and "SPY" as an
    // option gives 3 + 12 = 15. With at most 16 root bytes it never exceeds 28, so it fits the
    // byte.
    out.push_back(static_cast<uint8_t>(root.size() + (is_option ? 12 : 3)));
    out.push_back(static_cast<uint8_t>(root.size()));
    out.insert(out.end(), root.begin(), root.end());
    out.push_back(static_cast<uint8_t>(sec_type));
    if (is_option) {
        // Absent option fields are sent as zero and as a put.
        be::put_i32(out, expiration.value_or(0));
        out.push_back(is_call.value_or(false) ? 1 : 0);
        be::put_i32(out, strike.value_or(0));
    }
    return {};
}

Result<std::vector<uint8_t>> Contract::to_bytes() const {
    std::vector<uint8_t> out;
    // Reserving the longest possible form makes the append a single allocation.
    out.reserve(kMaxContractBytes);
    if (Result<void> r = append_bytes(out); !r) return std::move(r).error();
    return out;
}

std::variant<DecodedContract, ContractParseError> Contract::from_bytes(
    std::span<const uint8_t> bytes) {
    using Kind = ContractParseError::Kind;
    if (bytes.empty() || bytes.size() < bytes[0]) return ContractParseError{Kind::TooShort};
    const uint8_t total_size = bytes[0];
    if (total_size < 3) return ContractParseError{Kind::InvalidTotalSize, total_size};
    const size_t root_len = bytes[1];
    // Together with the first check, this keeps every later index inside the input: `bytes` holds
    // at least `root_len` + 3 bytes, so the type byte at 2 + `root_len` exists.
    if (total_size < root_len + 3) return ContractParseError{Kind::InvalidTotalSize, total_size};
    // No contract has a longer root: one from the server would be kept for every id it names.
    if (root_len > kMaxRootBytes)
        return ContractParseError{Kind::RootTooLong, static_cast<uint8_t>(root_len)};
    const std::span<const uint8_t> root = bytes.subspan(2, root_len);
    if (!utf8::is_valid(root)) return ContractParseError{Kind::InvalidUtf8};

    Contract c;
    c.root.assign(root.begin(), root.end());
    const uint8_t type_byte = bytes[2 + root_len];
    const std::optional<vxbe::SecType> type = vxbe::sec_type_from_byte(type_byte);
    if (!type) return ContractParseError{Kind::UnknownSecType, type_byte};
    c.sec_type = *type;
    if (c.sec_type == vxbe::SecType::Option) {
        // The option fields are looked for in the input, not within the stated total size.
        if (bytes.size() < root_len + 12) return ContractParseError{Kind::TooShort};
        const uint8_t* p = bytes.data() + 3 + root_len;
        c.expiration = be::get_i32(p);
        c.is_call = p[4] != 0;
        c.strike = be::get_i32(p + 5);
    }
    // `consumed` is the stated total size, so a caller walking a run of contracts steps by that
    // byte.
    return DecodedContract{std::move(c), total_size};
}

std::string Contract::to_string() const {
    // Absent option fields print as 0 and P, matching what `append_bytes` sends.
    if (sec_type != vxbe::SecType::Option)
        return fmt::format("{} {}", root, vxbe::upper_name(sec_type));
    return fmt::format("{} OPTION {} {} {}", root, expiration.value_or(0),
                       is_call.value_or(false) ? "C" : "P", strike.value_or(0));
}

std::string ContractParseError::to_string() const {
    switch (kind) {
        case Kind::TooShort: return "contract data too short";
        case Kind::InvalidTotalSize: return fmt::format("invalid contract total_size: {}", byte);
        case Kind::RootTooLong:
            return fmt::format("contract root too long: {} bytes (max {})", byte, kMaxRootBytes);
        case Kind::InvalidUtf8: return "contract root is not valid UTF-8";
        case Kind::UnknownSecType: return fmt::format("unknown sec_type code: {}", byte);
    }
    // Reached only for a kind value outside the enumerators.
    return "invalid contract";
}

}  // namespace quorvane::wqtr
