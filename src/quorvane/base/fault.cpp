/*
 * Decides whether an allocation at a named site should fail. One never-destroyed Target, built on
 * first use from QUORVANE_FAIL_ALLOC_IN and replaced by fail_allocations_at, holds the site and an
 * atomic count of failures left, where a negative count means every time; each query compares the
 * site and, when counting, takes one off.
 */
#include "quorvane/base/fault.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <new>
#include <string>

#include "quorvane/base/lifetime.hpp"

namespace quorvane::fault {
namespace {

// The site QUORVANE_FAIL_ALLOC_IN names and how many more failures it asks for.
class Target {
public:
    Target() {
        if (const char* value = std::getenv("QUORVANE_FAIL_ALLOC_IN")) set(value);
    }

    // "<site>" or "<site>:<n>"; "" names none.
    void set(std::string_view target) {
        named_ = !target.empty();
        site_ = target;
        left_.store(-1);
        // Splits at the last colon: "parse:2" gives site "parse" with 2 failures, while "a:b" or
        // "x:-1" does not parse, so the whole text stays the site and fails every time.
        const size_t colon = site_.rfind(':');
        if (colon == std::string::npos) return;
        const char* first = site_.data() + colon + 1;
        const char* last = site_.data() + site_.size();
        long count = 0;
        const auto [end, error] = std::from_chars(first, last, count);
        if (first == last || error != std::errc() || end != last || count < 0) return;
        left_.store(count);
        site_.resize(colon);
    }

    bool fails(std::string_view site) {
        if (!named_ || site != site_) return false;
        long left = left_.load();
        if (left < 0) return true;
        // A failed exchange reloads `left`; with 1 left, two racing threads get one true and one
        // false.
        while (left > 0 && !left_.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

private:
    bool named_ = false;
    std::string site_;
    std::atomic<long> left_{-1};  // failures still to come; negative: no end
};

Target& target() {
    static lifetime::NeverDestroyed<Target> named;
    return *named;
}

}  // namespace

bool alloc_fails_at(std::string_view site) { return target().fails(site); }

void read_environment() { static_cast<void>(target()); }

void fail_allocations_at(std::string_view named) { target().set(named); }

void fail_alloc_at(std::string_view site) {
    if (alloc_fails_at(site)) throw std::bad_alloc();
}

}  // namespace quorvane::fault
