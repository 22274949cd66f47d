// SPDX-License-Identifier: GPL-2.0-only
// The bounded output queue: records in order, a byte limit, a drop count that
// becomes one notice record as soon as there is room for it.
#include "platform/output_queue.h"

#include <cerrno>
#include <utility>

namespace platform {

output_queue::output_queue(kind k, size_t limit, send_function send, notice_function notice)
    : kind_(k), limit_(limit), send_(std::move(send)), notice_(std::move(notice))
{}

void output_queue::put(std::string text)
{
    if (text.empty())
        return;
    if (records_.empty() && dropped_ == 0 && send_alone(text))
        return;
    // First make room: the reader may have taken some since the last call.
    const bool waiting = !flush();
    place_notice();
    const bool fits = records_.empty() || held_ + text.size() <= limit_;
    if (dropped_ > 0 || !fits) {
        ++dropped_;
        return;
    }
    line_open_ = text.back() != '\n';
    held_ += text.size();
    records_.push_back({std::move(text), 1});
    if (!waiting)
        flush();
}

// The common case, nothing waiting: straight to the descriptor. False when it
// took nothing, and the record goes the usual way.
bool output_queue::send_alone(std::string &text)
{
    const ssize_t taken = send_(text);
    if (taken <= 0)
        return false;
    line_open_ = text.back() != '\n';
    if (kind_ == stream && static_cast<size_t>(taken) < text.size()) {
        // The rest is kept whatever the limit: a line is never cut.
        front_sent_ = static_cast<size_t>(taken);
        held_ = text.size() - front_sent_;
        records_.push_back({std::move(text), 1});
    }
    return true;
}

bool output_queue::flush()
{
    for (;;) {
        place_notice();
        if (records_.empty())
            return true;
        switch (send_front()) {
        case sent::progress:
            break;
        case sent::wait:
            return false;
        case sent::broken:
            lose_all();
            return true;
        }
    }
}

output_queue::sent output_queue::send_front()
{
    record &front = records_.front();
    const std::string_view rest = std::string_view(front.text).substr(front_sent_);
    const ssize_t taken = send_(rest);
    if (taken < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? sent::wait : sent::broken;
    if (kind_ == stream && static_cast<size_t>(taken) < rest.size()) {
        front_sent_ += static_cast<size_t>(taken);
        held_ -= static_cast<size_t>(taken);
        return taken == 0 ? sent::wait : sent::progress;
    }
    held_ -= rest.size();
    front_sent_ = 0;
    records_.pop_front();
    return sent::progress;
}

// The notice goes behind everything kept before the gap, and nothing is kept
// after the gap until it is in place, so it stands exactly where the records
// were lost. A stream's notice starts a line of its own.
void output_queue::place_notice()
{
    if (dropped_ == 0)
        return;
    std::string text = notice_(dropped_);
    if (kind_ == stream && line_open_)
        text = "\n" + text;
    if (!records_.empty() && held_ + text.size() > limit_)
        return;
    held_ += text.size();
    records_.push_back({std::move(text), dropped_});
    dropped_ = 0;
    line_open_ = false;
}

// A broken descriptor (the reader has gone) takes nothing more: what it held
// is counted as dropped, so that a reader that comes back (a FIFO opened
// again) learns of it.
void output_queue::lose_all()
{
    for (const record &r : records_)
        dropped_ += r.weight;
    records_.clear();
    held_ = 0;
    front_sent_ = 0;
    line_open_ = false;
}

void output_queue::clear()
{
    records_.clear();
    held_ = 0;
    front_sent_ = 0;
    dropped_ = 0;
    line_open_ = false;
}

}  // namespace platform
