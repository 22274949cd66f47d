// SPDX-License-Identifier: GPL-2.0-only
// The bounded output queue against a fake descriptor that takes what it is
// told to: keeping, dropping whole records, the notice and where it stands.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/output_queue.h"

namespace {

using platform::output_queue;

constexpr size_t kLimit = 100;

// Takes at most `room` more bytes, then says it would wait; with `error` set
// it is broken.
struct FakeDescriptor {
    size_t room = SIZE_MAX;
    int error = 0;
    std::vector<std::string> got;  // one element per send that took something

    ssize_t take(std::string_view bytes, output_queue::kind kind)
    {
        if (error) {
            errno = error;
            return -1;
        }
        size_t n = std::min(room, bytes.size());
        if (n == 0 || (kind == output_queue::datagrams && n < bytes.size())) {
            errno = EAGAIN;
            return -1;
        }
        room -= n;
        got.emplace_back(bytes.substr(0, n));
        return static_cast<ssize_t>(n);
    }
    std::string text() const
    {
        std::string all;
        for (const std::string &s : got)
            all += s;
        return all;
    }
};

output_queue make_queue(FakeDescriptor &fd, output_queue::kind kind)
{
    return output_queue(
        kind, kLimit, [&fd, kind](std::string_view b) { return fd.take(b, kind); },
        [](unsigned long long n) { return std::to_string(n) + " dropped\n"; });
}

// Ten-byte lines "line NNNN\n".
std::string line(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "line %04d\n", n);
    return text;
}

TEST(OutputQueue, KeepsWhatWaitsUpToTheLimitThenDropsWholeLinesAndSaysHowMany)
{
    FakeDescriptor fd;
    output_queue q = make_queue(fd, output_queue::stream);
    q.put(line(0));
    EXPECT_EQ(fd.text(), line(0)) << "taken at once while nothing waits";
    EXPECT_TRUE(q.empty());

    fd.room = 5;  // the reader stalls half-way through a line
    for (int i = 1; i <= 20; ++i)
        q.put(line(i));
    EXPECT_LE(q.held(), kLimit);
    EXPECT_FALSE(q.flush());

    fd.room = SIZE_MAX;  // it comes back
    EXPECT_TRUE(q.flush());
    q.put(line(21));
    // Line 1 was begun, so it is finished; lines 2..10 were kept (95 bytes in
    // all); 11..20 were dropped; the notice stands where they were.
    std::string want = line(0);
    for (int i = 1; i <= 10; ++i)
        want += line(i);
    want += "10 dropped\n" + line(21);
    EXPECT_EQ(fd.text(), want);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.held(), 0u);
}

TEST(OutputQueue, NoticeGoesOutAsSoonAsThereIsRoomAndStartsALine)
{
    FakeDescriptor fd;
    output_queue q = make_queue(fd, output_queue::stream);
    fd.room = 0;
    q.put("half a line, ");
    q.put(std::string(kLimit, 'x') + "\n");  // does not fit behind it
    fd.room = SIZE_MAX;
    EXPECT_TRUE(q.flush());
    EXPECT_EQ(fd.text(), "half a line, \n1 dropped\n") << "no further line needed to tell of the drop";
}

TEST(OutputQueue, LongLineGoesOutWhenNothingWaitsAndIsDroppedBehindOthers)
{
    FakeDescriptor fd;
    output_queue q = make_queue(fd, output_queue::stream);
    const std::string long_line = std::string(3 * kLimit, 'x') + "\n";
    fd.room = 2 * kLimit;  // takes part of it: the rest is kept beyond the limit
    q.put(long_line);
    EXPECT_EQ(q.held(), kLimit + 1);
    q.put(long_line);
    fd.room = SIZE_MAX;
    q.put(line(1));
    EXPECT_EQ(fd.text(), long_line + "1 dropped\n" + line(1));
}

TEST(OutputQueue, DatagramsGoWholeAndTheNoticeIsOneOfThem)
{
    FakeDescriptor fd;
    output_queue q = make_queue(fd, output_queue::datagrams);
    fd.room = 15;  // one line and a half
    for (int i = 0; i < 12; ++i)
        q.put(line(i));
    fd.room = SIZE_MAX;
    q.put(line(12));
    std::vector<std::string> want;
    for (int i = 0; i <= 10; ++i)
        want.push_back(line(i));
    want.push_back("1 dropped\n");
    want.push_back(line(12));
    EXPECT_EQ(fd.got, want);
}

TEST(OutputQueue, BrokenDescriptorCountsWhatItHeldForAReaderThatComesBack)
{
    FakeDescriptor fd;
    output_queue q = make_queue(fd, output_queue::stream);
    fd.room = 0;
    q.put(line(1));
    q.put(line(2));
    fd.error = EPIPE;  // the reader has gone
    EXPECT_TRUE(q.flush()) << "nothing to wait for";
    EXPECT_TRUE(q.empty());
    q.put(line(3));
    fd.error = 0;  // a new reader opened the FIFO
    fd.room = SIZE_MAX;
    q.put(line(4));
    EXPECT_EQ(fd.text(), "3 dropped\n" + line(4));
}

}  // namespace
