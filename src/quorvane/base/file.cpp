/*
 * Reads a whole file into a string, opening it close-on-exec and retrying open and read when a
 * signal interrupts them; any other errno becomes an I/O error.
 */
#include "quorvane/base/file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorvane/base/unique_fd.hpp"

namespace quorvane {

Result<std::string> read_file(const std::string& path) {
    // open() would silently stop at the NUL and open another file.
    if (path.find('\0') != std::string::npos)
        return Error::io("file name contained an unexpected NUL byte");
    int raw;
    do raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (raw < 0 && errno == EINTR);
    if (raw < 0) return Error::io_errno(errno);
    const UniqueFd fd(raw);

    std::string data;
    struct stat st {};
    // The size only reserves space: reading goes on until read returns 0, so a non-regular file or
    // one reporting size zero is still read whole.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size));
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::io_errno(errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

}  // namespace quorvane
