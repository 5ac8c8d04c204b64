#include "support/threads.hpp"

#include <filesystem>
#include <fstream>

namespace quorvane::testing {

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

}  // namespace quorvane::testing
