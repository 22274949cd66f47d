// SPDX-License-Identifier: GPL-2.0-only
// Helpers of the fault tests: the real server under an emulated terminal with
// a client, what it printed, and the scan codes the tests press.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "support/harness.h"

namespace faults_test {

constexpr uint8_t SCAN_1 = 0x53;
constexpr uint8_t SCAN_2 = 0x52;
constexpr uint8_t SCAN_SELECT = 0x11;
constexpr uint8_t SCAN_HOLD_PRESS = 0x03;
constexpr uint8_t SCAN_HOLD_RELEASE = 0x83;
// The hold is measured in whole seconds and must exceed ten.
constexpr long long HOLD_MS = 11500;

inline std::string page(const std::string &line) { return "disp\n<M" + line + "\n"; }

inline int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Lines of text that hold both a and b.
inline int lines_with(const std::string &text, const std::string &a, const std::string &b)
{
    int n = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos)
            ++n;
        start = end + 1;
    }
    return n;
}

// Waits (real time, bounded) until the server has printed part at least n times.
inline bool wait_output(test::ServerProcess &server, const std::string &part, int n = 1)
{
    return test::wait_until([&] { return count_of(server.output(), part) >= n; });
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The server on its terminal with one client connected and accepted.
struct Running {
    emu::Terminal term;
    test::ServerProcess server;
    std::unique_ptr<test::Client> client;

    explicit Running(emu::TerminalOptions options = {}, std::vector<std::string> args = {})
        : term(std::move(options)), server(term, std::move(args)), client(server.connect())
    {
        server.settle();
    }
    // Sends a request and waits until the server has carried it out.
    void request(char cmd, const std::string &payload = {})
    {
        client->send(cmd, payload);
        server.settle();
    }
    void key(uint8_t code)
    {
        term.key(code);
        server.settle();
    }
    uint64_t frames() { return term.panel().frames; }
};

}  // namespace faults_test
