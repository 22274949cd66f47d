// SPDX-License-Identifier: GPL-2.0-only
// The bounded queue behind each of the server's outputs (standard output,
// standard error, the system log): records are handed to a descriptor that
// must never make the loop wait. What the descriptor does not take at once is
// kept, up to a byte limit, until it is writable again; past the limit whole
// records are dropped and counted, and a notice with the count goes out in
// their place, before anything that came after them. Only src/platform/ uses
// it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

class output_queue {
public:
    // Hands bytes to the descriptor without waiting: the count taken, or -1
    // with errno (EAGAIN when it would wait; anything else: it is broken).
    using send_function = std::function<ssize_t(std::string_view bytes)>;
    // The notice that stands for n dropped records.
    using notice_function = std::function<std::string(unsigned long long n)>;

    // A stream takes any part of a record; a datagram sink all or nothing.
    enum kind { stream, datagrams };

    output_queue(kind k, size_t limit, send_function send, notice_function notice);

    // Sends the record now if nothing waits before it, else keeps it, or drops it
    // when it does not fit. A record longer than the limit is kept all the same
    // when nothing waits before it, and the rest of one a stream has begun to
    // take always is.
    void put(std::string text);
    // Sends what the descriptor takes now. True when nothing is left to wait for
    // (all sent, or the descriptor is broken and what it held was dropped).
    bool flush();

    bool empty() const { return records_.empty(); }
    // Bytes kept and not yet taken.
    size_t held() const { return held_; }
    // Forgets what is kept and the count of dropped records.
    void clear();

private:
    struct record {
        std::string text;
        unsigned long long weight;  // records it stands for: 1, or the count of a notice
    };
    enum class sent { progress, wait, broken };

    bool send_alone(std::string &text);
    sent send_front();
    void place_notice();
    void lose_all();

    kind kind_;
    size_t limit_;
    send_function send_;
    notice_function notice_;
    std::deque<record> records_;
    size_t held_ = 0;        // bytes of records_ not yet taken
    size_t front_sent_ = 0;  // bytes of the front record a stream has taken
    unsigned long long dropped_ = 0;
    bool line_open_ = false;  // the last record kept or sent did not end with a line end
};

}  // namespace platform
