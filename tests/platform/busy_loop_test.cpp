// SPDX-License-Identifier: GPL-2.0-only
// The server runs at real-time priority: a descriptor that stays ready while
// nobody can serve it would take the CPU from the whole terminal. Out of
// descriptors, a pending connection is shed; a descriptor closed while
// watched is dropped. Either way the loop comes to rest.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

class BusyLoop : public test::ServerFixture {};

TEST_F(BusyLoop, ConnectionWithoutADescriptorLeftIsShedAndTheServerGoesOn)
{
    sockaddr_un addr;
    ASSERT_TRUE(uiclient::unix_address(term().path("tmp/uisvr.0"), addr));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);

    // No descriptor number is free below the limit: the server's accept fails.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    pump();  // fails if the listening socket kept the loop busy
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    char byte;
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the pending connection was not shed";
    close(fd);
    auto client = connect();
    const uint64_t frames = term().panel().frames;
    request(*client, 'T', "disp\n<MHello\n");
    EXPECT_EQ(term().panel().frames, frames + 1) << "the server no longer serves";
}

int calls;
void count_call(void *, int) { ++calls; }

TEST_F(BusyLoop, DescriptorClosedWhileWatchedIsDropped)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(register_sock(ends[0], APP_READABLE, &calls, count_call), 0);
    close(ends[0]);
    close(ends[1]);
    pump();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(app_context_of(count_call), nullptr) << "still watched";
}

}  // namespace
