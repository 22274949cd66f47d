// SPDX-License-Identifier: GPL-2.0-only
// The in-process fixture: the server's own code on the virtual clock in a
// fresh emulated terminal, driven through its socket, dev/kbd and the clock.
#include "support/harness.h"

namespace test {
namespace {

// Far more rounds than any test needs; reaching it means a callback that
// keeps itself ready for ever.
constexpr int kPumpLimit = 100000;

// app_init may keep pointers into argv, so the arguments live as long as the
// test process.
struct Arguments {
    std::vector<std::string> strings;
    std::vector<char *> argv;
};
Arguments framework_arguments;

// The server record lives as long as the process; once app_reset() has
// dropped the watches that lead to it, this keeps it reachable (never
// destroyed, so it still holds at exit, when leaks are looked for).
auto *retired_servers = new std::vector<uisvr_rec *>;

}  // namespace

void ServerFixture::SetUp()
{
    capture_ = std::make_unique<OutputCapture>();
    terminal_ = std::make_unique<emu::Terminal>(terminal_options);

    Arguments &args = framework_arguments;
    args.strings = {"uisvr", "--root", terminal_->root(), "--virtual-time"};
    args.strings.insert(args.strings.end(), app_options.begin(), app_options.end());
    args.argv.clear();
    for (std::string &arg : args.strings)
        args.argv.push_back(arg.data());
    args.argv.push_back(nullptr);
    app_init(static_cast<int>(args.strings.size()), args.argv.data(), 0, "uisvr");

    if (start_server)
        uisvr_init();
    pump();
}

void ServerFixture::TearDown()
{
    if (uisvr_rec *record = server())
        retired_servers->push_back(record);
    app_reset();
    terminal_.reset();
    capture_.reset();
}

uisvr_rec *ServerFixture::server() { return static_cast<uisvr_rec *>(app_context_of(uisvr_listen_callback)); }

void ServerFixture::pump()
{
    for (int round = 0; round < kPumpLimit; ++round)
        if (app_run_once(0) == 0)
            return;
    ADD_FAILURE() << "the event loop was still busy after " << kPumpLimit << " rounds";
}

std::unique_ptr<Client> ServerFixture::connect()
{
    auto client = std::make_unique<Client>(terminal_->path("tmp/uisvr.0"));
    EXPECT_TRUE(client->connected()) << "cannot connect to " << terminal_->path("tmp/uisvr.0");
    pump();
    return client;
}

void ServerFixture::request(Client &client, char cmd, std::string_view payload)
{
    client.send(cmd, payload);
    pump();
}

void ServerFixture::key(uint8_t code)
{
    terminal_->key(code);
    pump();
}

void ServerFixture::advance(long long ms)
{
    app_advance(ms);
    pump();
}

}  // namespace test
