#include "quorvane/base/fault.hpp"

#include <cstdlib>
#include <new>

namespace quorvane::fault {

void fail_alloc_at(std::string_view site) {
    static const char* const target = std::getenv("QUORVANE_FAIL_ALLOC_IN");
    if (target && site == target) throw std::bad_alloc();
}

}  // namespace quorvane::fault
