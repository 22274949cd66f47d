// SPDX-License-Identifier: GPL-2.0-only
// uiemu-cuse: the terminal's display, GPIO and keypad drivers in the terminal
// image, as character devices of the ARM kernel made through CUSE: /dev/glcd,
// /dev/gpio and /dev/kbd. The display's and the GPIO's ioctls and writes are
// served by emu::Drivers, as emu::Terminal's sockets are on the PC; the
// keypad gives the scan codes the harness queues, one byte each, and can be
// polled. The harness reaches all of it over a virtio serial port
// (emu/vm_link.h). Each device has its own CUSE session and thread; the main
// thread serves the port.
#define FUSE_USE_VERSION 31
#include <cuse_lowlevel.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/drivers.h"
#include "emu/vm_link.h"

namespace {

constexpr useconds_t kNoHarnessNapUs =
    100000;  // the port reports a hang-up at once while no harness is there

emu::Drivers drivers;

// The device a session serves, as the drivers' model names it.
const std::string &device_of(fuse_req_t req)
{
    return *static_cast<const std::string *>(fuse_req_userdata(req));
}

void reply_served(fuse_req_t req, emu::DeviceRequest request, bool ioctl)
{
    std::vector<emu::Event> events;
    const dev_reply reply = drivers.serve(std::move(request), events);
    if (reply.result < 0)
        fuse_reply_err(req, reply.error > 0 ? reply.error : EIO);
    else if (ioctl)
        fuse_reply_ioctl(req, reply.result, nullptr, 0);
    else
        fuse_reply_write(req, static_cast<size_t>(reply.result));
}

void driver_open(fuse_req_t req, fuse_file_info *fi) { fuse_reply_open(req, fi); }

void driver_write(fuse_req_t req, const char *buf, size_t size, off_t, fuse_file_info *)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(buf);
    reply_served(req, {device_of(req), DEV_OP_WRITE, 0, 0, {bytes, bytes + size}}, false);
}

// The request numbers encode neither the argument's size nor its direction,
// so the kernel cannot fetch a pointer argument by itself: the first call
// tells it the length the driver reads (an unrestricted ioctl, retried), the
// second brings the bytes. Any other argument is the integer itself.
void driver_ioctl(fuse_req_t req, int cmd, void *arg, fuse_file_info *, unsigned, const void *in_buf,
                  size_t in_bufsz, size_t)
{
    const std::string &device = device_of(req);
    const auto request = static_cast<uint32_t>(cmd);
    const emu::RequestForm *form = emu::request_form(device, request);
    if (form && form->op == DEV_OP_IOCTL_PTR) {
        if (in_bufsz < form->length) {
            const iovec wanted{arg, form->length};
            fuse_reply_ioctl_retry(req, &wanted, 1, nullptr, 0);
            return;
        }
        const auto *bytes = static_cast<const uint8_t *>(in_buf);
        reply_served(req, {device, DEV_OP_IOCTL_PTR, request, 0, {bytes, bytes + form->length}}, true);
        return;
    }
    const auto value = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    reply_served(req, {device, DEV_OP_IOCTL_INT, request, value, {}}, true);
}

// The keypad: scan codes queued by the harness, read one byte per key. A
// blocking read waits for a key; a non-blocking one finds EAGAIN. Pollers
// are told when keys come. The mutex is recursive because libfuse may call
// the interrupt handler from inside fuse_req_interrupt_func, under it.
struct Keypad {
    std::recursive_mutex mutex;
    std::deque<uint8_t> codes;
    std::vector<std::pair<fuse_req_t, size_t>> readers;  // blocking reads waiting for a key
    std::map<uint64_t, fuse_pollhandle *> pollers;       // by open file
    uint64_t next_file = 1;
} keypad;

// Takes up to size queued bytes; the keypad's mutex is held.
std::vector<uint8_t> take_codes(size_t size)
{
    std::vector<uint8_t> bytes;
    while (bytes.size() < size && !keypad.codes.empty()) {
        bytes.push_back(keypad.codes.front());
        keypad.codes.pop_front();
    }
    return bytes;
}

void keypad_push(const std::vector<uint8_t> &codes)
{
    std::vector<std::pair<fuse_req_t, std::vector<uint8_t>>> answers;
    std::map<uint64_t, fuse_pollhandle *> pollers;
    {
        std::lock_guard lock(keypad.mutex);
        keypad.codes.insert(keypad.codes.end(), codes.begin(), codes.end());
        while (!keypad.readers.empty() && !keypad.codes.empty()) {
            auto [req, size] = keypad.readers.front();
            keypad.readers.erase(keypad.readers.begin());
            answers.emplace_back(req, take_codes(size));
        }
        if (!keypad.codes.empty())
            pollers.swap(keypad.pollers);
    }
    for (auto &[req, bytes] : answers)
        fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    for (auto &[file, handle] : pollers) {
        fuse_lowlevel_notify_poll(handle);
        fuse_pollhandle_destroy(handle);
    }
}

size_t keypad_pending()
{
    std::lock_guard lock(keypad.mutex);
    return keypad.codes.size();
}

void keypad_open(fuse_req_t req, fuse_file_info *fi)
{
    {
        std::lock_guard lock(keypad.mutex);
        fi->fh = keypad.next_file++;
    }
    fuse_reply_open(req, fi);
}

void keypad_interrupt(fuse_req_t req, void *)
{
    std::lock_guard lock(keypad.mutex);
    auto waiting = std::find_if(keypad.readers.begin(), keypad.readers.end(),
                                [req](const auto &reader) { return reader.first == req; });
    if (waiting == keypad.readers.end())
        return;  // a key has answered it
    keypad.readers.erase(waiting);
    fuse_reply_err(req, EINTR);
}

void keypad_read(fuse_req_t req, size_t size, off_t, fuse_file_info *fi)
{
    std::lock_guard lock(keypad.mutex);
    if (!keypad.codes.empty()) {
        const std::vector<uint8_t> bytes = take_codes(size);
        fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    } else if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
    } else {
        // Registered under the lock, so that no key answers the read before.
        keypad.readers.emplace_back(req, size);
        fuse_req_interrupt_func(req, keypad_interrupt, nullptr);
    }
}

void keypad_poll(fuse_req_t req, fuse_file_info *fi, fuse_pollhandle *handle)
{
    unsigned events;
    {
        std::lock_guard lock(keypad.mutex);
        if (handle) {
            fuse_pollhandle *&slot = keypad.pollers[fi->fh];
            if (slot)
                fuse_pollhandle_destroy(slot);
            slot = handle;
        }
        events = keypad.codes.empty() ? 0 : POLLIN | POLLRDNORM;
    }
    fuse_reply_poll(req, events);
}

void keypad_release(fuse_req_t req, fuse_file_info *fi)
{
    {
        std::lock_guard lock(keypad.mutex);
        auto poller = keypad.pollers.find(fi->fh);
        if (poller != keypad.pollers.end()) {
            fuse_pollhandle_destroy(poller->second);
            keypad.pollers.erase(poller);
        }
    }
    fuse_reply_err(req, 0);
}

// One character device: its name under /dev and its operations.
struct CharDevice {
    std::string name;  // as the drivers' model names it, and the node's name
    cuse_lowlevel_ops ops;
    unsigned flags;
};

fuse_session *start_device(CharDevice &device, const char *program)
{
    const std::string devname = "DEVNAME=" + device.name;
    const char *info[] = {devname.c_str()};
    const cuse_info ci{0, 0, 1, info, device.flags};
    // Foreground and single-threaded: a session thread each.
    const char *args[] = {program, "-f", "-s", nullptr};
    int multithreaded = 0;
    return cuse_lowlevel_setup(3, const_cast<char **>(args), &ci, &device.ops, &multithreaded, &device.name);
}

void serve_link(const char *port)
{
    const int fd = open(port, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "uiemu-cuse: %s: %s: the harness cannot reach the devices\n", port,
                     std::strerror(errno));
        return;
    }
    const emu::LinkDevices devices{drivers, keypad_push, keypad_pending};
    for (;;) {
        emu::link_serve(fd, devices);
        usleep(kNoHarnessNapUs);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || std::strcmp(argv[1], "--link") != 0) {
        std::fprintf(stderr, "usage: uiemu-cuse --link PORT\n"
                             "  PORT: the virtio serial port of the harness (e.g. /dev/vport0p1)\n");
        return 2;
    }
    cuse_lowlevel_ops driver_ops{};
    driver_ops.open = driver_open;
    driver_ops.write = driver_write;
    driver_ops.ioctl = driver_ioctl;
    cuse_lowlevel_ops keypad_ops{};
    keypad_ops.open = keypad_open;
    keypad_ops.read = keypad_read;
    keypad_ops.poll = keypad_poll;
    keypad_ops.release = keypad_release;
    CharDevice devices[] = {
        {"glcd", driver_ops, CUSE_UNRESTRICTED_IOCTL},
        {"gpio", driver_ops, CUSE_UNRESTRICTED_IOCTL},
        {"kbd", keypad_ops, 0},
    };
    std::vector<std::thread> sessions;
    for (CharDevice &device : devices) {
        fuse_session *session = start_device(device, argv[0]);
        if (!session) {
            std::fprintf(stderr, "uiemu-cuse: /dev/%s: no CUSE device (is the cuse module loaded?)\n",
                         device.name.c_str());
            return 1;
        }
        sessions.emplace_back([session] { fuse_session_loop(session); });
    }
    std::thread(serve_link, argv[2]).detach();
    // SIGTERM or SIGINT ends the session started last (libfuse's handlers
    // know one), and with it the emulator.
    sessions.back().join();
    std::_Exit(0);
}
