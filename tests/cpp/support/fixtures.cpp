/*
 * Gives tests scope-bound process state: ScopedEnv changes one environment variable and puts back
 * the value it found, and TempDir makes a unique directory and deletes the whole tree when it
 * goes.
 */
#include "support/fixtures.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quorvane::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv or unsetenv runs, because the pointer getenv returns
    // may not survive a change to that variable.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    // A variable that was absent at construction is unset again, not set to an empty string.
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl then names the directory it created.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path p = path_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

}  // namespace quorvane::testing
