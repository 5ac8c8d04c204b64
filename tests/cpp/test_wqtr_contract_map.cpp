#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quorvane/wqtr/contract_map.hpp"

using namespace quorvane::wqtr;
using vxbe::SecType;

namespace {

// Every shape of contract the map may hold: each field present or absent whatever the security
// type, roots of every length up to the longest (and beyond, which no decoded contract has).
std::vector<Contract> contracts() {
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    return {
        Contract::stock("AAPL"),
        Contract::stock(""),
        {"SPX", SecType::Index, {}, {}, {}},
        {"US10Y", SecType::Rate, {}, {}, {}},
        Contract::option("SPXW", 20240119, true, 470000),
        Contract::option("SPY", 20240119, false, 0),
        Contract::option("NEG", kMin, true, kMax),
        {"ODD", SecType::Option, 20240119, {}, {}},  // absent is_call: a put when sent
        {"ODDER", SecType::Option, {}, false, -5},
        {"STRANGE", SecType::Stock, 1, true, 2},
        {std::string("NUL\0ROOT", 8), SecType::Stock, {}, {}, {}},
        {"\xC3\xA9t\xC3\xA9", SecType::Stock, {}, {}, {}},
        Contract::option("ROOTOFSIXTEENBYT", 20991231, true, 1),
        Contract::option("ROOTOFSEVENTEENBY", 20991231, false, 2),
        {"BIGTYPE", static_cast<SecType>(300), {}, {}, {}},
    };
}

}  // namespace

TEST(WqtrContractMap, KeepsEveryContractAsGiven) {
    const std::vector<Contract> all = contracts();
    ContractMap map;
    ContractMap::Map expected;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto id = static_cast<int32_t>(i) - 3;  // negative and zero ids too
        map.assign(id, all[i]);
        expected.emplace(id, all[i]);
    }
    EXPECT_EQ(map.snapshot(), expected);
    for (const auto& [id, contract] : expected) EXPECT_EQ(map.lookup(id), contract) << id;
    EXPECT_EQ(map.lookup(1000), std::nullopt);
}

TEST(WqtrContractMap, AssignReplacesAndClearEmpties) {
    const std::vector<Contract> all = contracts();
    ContractMap map;
    // Each id goes through every contract, packed and not by turns.
    for (int32_t id = 0; id < 4; ++id) {
        for (size_t k = 0; k < all.size(); ++k) {
            const Contract& c = all[(k + static_cast<size_t>(id)) % all.size()];
            map.assign(id, c);
            EXPECT_EQ(map.lookup(id), c);
        }
    }
    const ContractMap::Map snapshot = map.snapshot();
    EXPECT_EQ(snapshot.size(), 4u);
    for (const auto& [id, contract] : snapshot) EXPECT_EQ(map.lookup(id), contract);

    map.clear();
    EXPECT_TRUE(map.snapshot().empty());
    EXPECT_EQ(map.lookup(0), std::nullopt);
    map.assign(0, Contract::stock("MSFT"));
    EXPECT_EQ(map.snapshot(), (ContractMap::Map{{0, Contract::stock("MSFT")}}));
}
