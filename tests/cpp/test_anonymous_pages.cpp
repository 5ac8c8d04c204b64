#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "quorvane/base/anonymous_pages.hpp"

using quorvane::AnonymousPages;

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Which pages of `pages` are resident.
std::vector<bool> resident(const AnonymousPages& pages) {
    std::vector<unsigned char> in((pages.size() + kPage - 1) / kPage);
    EXPECT_EQ(mincore(pages.data(), pages.size(), in.data()), 0);
    std::vector<bool> out;
    for (unsigned char c : in) out.push_back(c & 1);
    return out;
}

// Whether every byte of page `n` of `pages` is `value`.
bool page_holds(const AnonymousPages& pages, size_t n, std::byte value) {
    for (size_t i = n * kPage; i < (n + 1) * kPage; ++i)
        if (pages.data()[i] != value) return false;
    return true;
}

}  // namespace

// Pages given back are no longer resident and read as zeros; the pages kept hold their bytes.
// Residency is checked only for pages given back: where the system swaps, a kept page may be out
// of memory for a while.
TEST(AnonymousPages, ZerosThatReleaseGivesBackPageByPage) {
    AnonymousPages pages(4 * kPage);
    ASSERT_NE(pages.data(), nullptr);
    for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages.data()[i], std::byte{0}) << i;
    for (size_t i = 0; i < pages.size(); ++i) pages.data()[i] = std::byte{7};

    // From the middle of page 0 to the middle of page 3: pages 1 and 2 alone go. A range past
    // the end is cut at it.
    pages.release(kPage / 2, 3 * kPage);
    std::vector<bool> in = resident(pages);
    EXPECT_FALSE(in[1]);
    EXPECT_FALSE(in[2]);
    EXPECT_TRUE(page_holds(pages, 0, std::byte{7}));
    EXPECT_TRUE(page_holds(pages, 3, std::byte{7}));
    pages.release(3 * kPage, SIZE_MAX);
    in = resident(pages);
    EXPECT_FALSE(in[1]);
    EXPECT_FALSE(in[2]);
    EXPECT_FALSE(in[3]);
    // What went reads as zeros (reading maps it again), what stayed as it was.
    EXPECT_TRUE(page_holds(pages, 0, std::byte{7}));
    for (size_t n = 1; n < 4; ++n) EXPECT_TRUE(page_holds(pages, n, std::byte{0})) << n;
    // An empty mapping has nothing to give.
    AnonymousPages().release(0, kPage);
}

TEST(AnonymousPages, MovesHandOverTheMappingAndRefusalsAreBadAlloc) {
    AnonymousPages pages(kPage);
    std::byte* const data = pages.data();
    AnonymousPages moved(std::move(pages));
    EXPECT_EQ(moved.data(), data);
    EXPECT_EQ(moved.size(), kPage);
    EXPECT_EQ(pages.data(), nullptr);
    EXPECT_EQ(pages.size(), 0u);
    pages = std::move(moved);
    EXPECT_EQ(pages.data(), data);
    EXPECT_EQ(AnonymousPages(0).data(), nullptr);
    EXPECT_THROW(AnonymousPages(SIZE_MAX / 2), std::bad_alloc);
}
