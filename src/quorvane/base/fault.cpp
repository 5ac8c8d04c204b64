#include "quorvane/base/fault.hpp"

#include <cstdlib>
#include <new>

namespace quorvane::fault {

bool alloc_fails_at(std::string_view site) {
    static const char* const target = std::getenv("QUORVANE_FAIL_ALLOC_IN");
    return target && site == target;
}

void fail_alloc_at(std::string_view site) {
    if (alloc_fails_at(site)) throw std::bad_alloc();
}

}  // namespace quorvane::fault
