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

}  // namespace

TEST(AnonymousPages, ZerosThatReleaseGivesBackPageByPage) {
    AnonymousPages pages(4 * kPage);
    ASSERT_NE(pages.data(), nullptr);
    for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(pages.data()[i], std::byte{0}) << i;
    for (size_t i = 0; i < pages.size(); ++i) pages.data()[i] = std::byte{7};
    EXPECT_EQ(resident(pages), (std::vector<bool>{true, true, true, true}));

    // From the middle of page 0 to the middle of page 3: pages 1 and 2 alone go. A range past
    // the end is cut at it.
    pages.release(kPage / 2, 3 * kPage);
    EXPECT_EQ(resident(pages), (std::vector<bool>{true, false, false, true}));
    pages.release(3 * kPage, SIZE_MAX);
    EXPECT_EQ(resident(pages), (std::vector<bool>{true, false, false, false}));
    // What went reads as zeros (reading maps it again), what stayed as it was.
    EXPECT_EQ(pages.data()[kPage - 1], std::byte{7});
    EXPECT_EQ(pages.data()[kPage], std::byte{0});
    EXPECT_EQ(pages.data()[3 * kPage - 1], std::byte{0});
    EXPECT_EQ(pages.data()[3 * kPage], std::byte{0});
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
