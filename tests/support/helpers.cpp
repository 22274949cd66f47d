// SPDX-License-Identifier: GPL-2.0-only
// Small helpers of the tests: temporary directories and waiting on real time
// for what happens in another process.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/harness.h"

namespace test {

TempDir::TempDir()
{
    char tmpl[] = "/tmp/uisim-t-XXXXXX";
    if (mkdtemp(tmpl))
        path = tmpl;
    else
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test
