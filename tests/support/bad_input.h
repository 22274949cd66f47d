// SPDX-License-Identifier: GPL-2.0-only
// The fixture of the bad-input tests: the server in-process (so that the
// sanitizers see every byte it touches) with one client connected, and the
// check that after each bad input the server still serves a normal page.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "display/font.h"
#include "support/harness.h"

namespace badinput_test {

inline std::string table_line(const line_rec &line) { return std::string(line.chars, line.len); }

// The drawn lines of a table: up to its first empty entry.
inline std::vector<std::string> drawn(const line_rec *table)
{
    std::vector<std::string> lines;
    for (int k = 0; k < LINE_TABLE_SIZE && table[k].len != 0; ++k)
        lines.push_back(table_line(table[k]));
    return lines;
}

class BadInput : public test::ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        if (start_server)
            open_client();
    }
    // The clients leave first, so that the server frees what they own.
    void TearDown() override
    {
        client.reset();
        pump();
        ServerFixture::TearDown();
    }
    // A new client in place of the last, whose close has been carried out.
    void open_client()
    {
        client.reset();
        pump();
        client = connect();
        conn = server()->focus;
    }
    void send(char cmd, std::string_view payload = {}) { request(*client, cmd, payload); }
    void send_raw(std::string_view bytes)
    {
        client->send_raw(bytes);
        pump();
    }
    uint64_t frames() { return term().panel().frames; }
    std::string err() { return output().err(); }
    std::string out() { return output().out(); }

    // A normal page from a fresh client is parsed and pushed to the display.
    void expect_serves_page()
    {
        SCOPED_TRACE("a normal page afterwards");
        auto fresh = connect();
        const uint64_t before = frames();
        request(*fresh, 'T', "disp\n<MServing\n");
        EXPECT_EQ(drawn(line_disp), std::vector<std::string>{"Serving"});
        EXPECT_EQ(frames(), before + 1);
        fresh.reset();
        pump();
    }

    std::unique_ptr<test::Client> client;
    uiconn_rec *conn = nullptr;
};

}  // namespace badinput_test
