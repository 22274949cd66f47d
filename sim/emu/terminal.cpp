// SPDX-License-Identifier: GPL-2.0-only
// The emulated terminal: builds the root, then one thread serves the display
// and GPIO sockets and the service controller's FIFO with poll(). Changes to
// the sockets (closing connections, a restart) are run on that thread.
#include "emu/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "emu/registry_image.h"
#include "platform/device_protocol.h"
#include "uiclient_wire.h"

namespace emu {
namespace fs = std::filesystem;

namespace {

// Builds a directory tree with the sockets, FIFOs and partition files of a terminal and answers
// the requests that arrive on them. The constructor makes the tree and then starts one thread,
// whose poll loop accepts connections, cuts their bytes into requests, passes these to Drivers and
// sends the replies. Listeners and connections belong to that thread, so other threads change them
// by queueing a job through on_thread and waiting for it. Modes, counts, service requests and the
// callback are shared under one mutex, the keypad's descriptor under another.
constexpr uint32_t kMaxPayload = 1 << 20;  // larger requests close the connection

[[noreturn]] void fail_setup(const std::string &what)
{
    throw std::runtime_error("emulated terminal: " + what + ": " + std::strerror(errno));
}

// Closes a descriptor that failed its set-up, keeping the error for the report.
[[noreturn]] void fail_setup(const std::string &what, int fd)
{
    int err = errno;
    if (fd >= 0)
        close(fd);
    errno = err;
    fail_setup(what);
}

int listen_unix(const std::string &path)
{
    sockaddr_un addr;
    if (!uiclient::unix_address(path, addr))
        fail_setup(path);
    // bind fails when the path exists, as it does after an earlier run in the same root or at a
    // restart.
    unlink(path.c_str());
    // Non-blocking, so that accept cannot hold up the poll loop when a client has gone again
    // before it is accepted.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0)
        fail_setup(path, fd);
    return fd;
}

void make_fifo(const std::string &path)
{
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0)
        fail_setup(path);
}

void make_partition(const std::string &path, size_t size)
{
    // Truncating first drops old contents; ftruncate then extends the file to its size, which
    // reads as zeros.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        fail_setup(path, fd);
    close(fd);
}

void copy_icons(const std::string &from, const std::string &to)
{
    // A source directory that cannot be opened gives an empty loop, and a failed copy is passed
    // over: icons are no condition for starting.
    std::error_code ec;
    for (const auto &item : fs::directory_iterator(from, ec)) {
        if (item.path().extension() == ".bmp")
            fs::copy_file(item.path(), fs::path(to) / item.path().filename(),
                          fs::copy_options::overwrite_existing, ec);
    }
}

std::string settings_text(const std::vector<std::pair<std::string, std::string>> &settings)
{
    std::string text;
    // One line for each setting: UPTIME_COUNTER with 0 becomes UPTIME_COUNTER="0".
    for (const auto &[name, value] : settings)
        text += name + "=\"" + value + "\"\n";
    return text;
}

struct DeviceConnection {
    int fd;
    std::string device;
    // Bytes received but not yet used; between reads it holds at most the start of a request.
    std::vector<uint8_t> input;
    bool muted = false;  // has sent a short reply: takes requests, answers nothing more
};

}  // namespace

void make_flash(const std::string &dev_dir, const TerminalOptions &options)
{
    for (const char *partition : {"fla5", "fla6", "fla7", "hwinfo"})
        make_partition(dev_dir + "/" + partition, options.partition_size);
    const std::string syscfg = dev_dir + "/syscfg";
    unlink(syscfg.c_str());
    // The target is relative, so the link leads to the fla5 beside it wherever the directory lies.
    if (symlink("fla5", syscfg.c_str()) != 0)
        fail_setup(syscfg);
    if (options.seed_registry &&
        !write_registry_image(dev_dir + "/fla5", 0, "syscfg",
                              settings_text({{"SIP_LOCAL_PHONE_NUM", options.extension},
                                             {"UPTIME_COUNTER", "0"},
                                             {"BOOT_CYCLE_COUNTER", "0"}}))) {
        // The writer reports only false, so errno is set here for the message that fail_setup
        // makes.
        errno = ENOSPC;
        fail_setup("seeding the registry in " + dev_dir + "/fla5");
    }
}

struct Terminal::Impl {
    TerminalOptions options;
    std::string root;
    bool owns_root = false;

    Drivers drivers;
    mutable std::mutex mutex;  // guards everything below up to the descriptors
    std::map<std::string, DeviceMode> modes;
    std::map<std::string, uint64_t> taken;  // connections accepted, by device
    std::vector<std::string> service_requests;
    std::function<void(const Event &)> callback;

    mutable std::mutex kbd_mutex;
    int kbd_fd = -1;

    // Work for the emulator thread, and whether it is to end; each wakes it.
    std::mutex jobs_mutex;
    // Each job carries the promise that its caller in on_thread waits on.
    std::vector<std::pair<std::function<void()>, std::promise<void>>> jobs;
    bool stopping = false;

    // Touched by the emulator thread only, once it runs.
    int wake[2] = {-1, -1};
    std::vector<std::pair<int, std::string>> listeners;
    int svcctl_fd = -1;
    std::vector<DeviceConnection> connections;
    std::thread thread;

    explicit Impl(TerminalOptions opts);
    ~Impl();
    void make_root();
    void release();
    void run();
    bool run_jobs();
    void on_thread(std::function<void()> job);
    void close_connections(const std::string &device);
    void accept_from(int listen_fd, const std::string &device);
    bool serve_input(DeviceConnection &conn);
    DeviceMode mode_of(const std::string &device);
    void read_service_request();
    void emit(const std::vector<Event> &events);
    std::string path(const std::string &relative) const { return root + "/" + relative; }
};

// options is declared before drivers and so is filled first; drivers must read it and not opts,
// which has been moved from.
Terminal::Impl::Impl(TerminalOptions opts) : options(std::move(opts)), drivers(options.record_requests)
{
    if (options.icons_dir.empty())
        options.icons_dir = UISVR_SOURCE_DIR "/assets/icon";
    try {
        make_root();
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            fail_setup("pipe");
    } catch (...) {
        // The destructor does not run when the constructor throws, so what was opened so far is
        // closed here. Descriptors not yet opened are still -1.
        release();
        throw;
    }
    // Started last, when all that run uses is in place.
    thread = std::thread([this] { run(); });
}

Terminal::Impl::~Impl()
{
    if (thread.joinable()) {
        {
            std::lock_guard lock(jobs_mutex);
            stopping = true;
        }
        char stop = 0;
        [[maybe_unused]] ssize_t n = write(wake[1], &stop, 1);
        thread.join();
    }
    // Only after the join, because the thread uses these descriptors until it ends.
    release();
}

// Runs job on the emulator thread and waits until it has run; what it
// throws is thrown here.
void Terminal::Impl::on_thread(std::function<void()> job)
{
    std::future<void> done;
    {
        std::lock_guard lock(jobs_mutex);
        jobs.emplace_back(std::move(job), std::promise<void>());
        // Taken under the lock: once it is released, the emulator thread may swap the vector away.
        done = jobs.back().second.get_future();
    }
    char go = 1;
    // The result does not matter: if the pipe is full, it is readable already and the thread wakes
    // anyway.
    [[maybe_unused]] ssize_t n = write(wake[1], &go, 1);
    // Waits for the emulator thread, so it must not be called on it. An event callback runs there
    // and therefore cannot call Terminal's close_connections or restart.
    done.get();
}

// On the emulator thread: the jobs waiting. False when the thread is to end.
bool Terminal::Impl::run_jobs()
{
    char drain[64];
    // Emptied before the jobs are taken. A job queued after this leaves its byte in the pipe and
    // gets another round; in the other order its wake-up could be swallowed.
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
    std::vector<std::pair<std::function<void()>, std::promise<void>>> ready;
    {
        std::lock_guard lock(jobs_mutex);
        if (stopping)
            return false;
        // The jobs run without the lock, so other threads can queue more meanwhile.
        ready.swap(jobs);
    }
    for (auto &[job, done] : ready) {
        try {
            job();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    }
    return true;
}

void Terminal::Impl::close_connections(const std::string &device)
{
    std::erase_if(connections, [&](const DeviceConnection &conn) {
        if (conn.device != device)
            return false;
        close(conn.fd);
        return true;
    });
}

// Closes every descriptor and removes a root made here.
void Terminal::Impl::release()
{
    for (int fd : {wake[0], wake[1], svcctl_fd, kbd_fd})
        if (fd >= 0)
            close(fd);
    for (auto &[fd, device] : listeners)
        close(fd);
    for (DeviceConnection &conn : connections)
        close(conn.fd);
    // A root that the options named is left in place with its files.
    if (owns_root) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

void Terminal::Impl::make_root()
{
    if (options.root.empty()) {
        char tmpl[] = "/tmp/uisim-XXXXXX";
        // mkdtemp writes the name it chose over the X's, so the array must be writable.
        if (!mkdtemp(tmpl))
            fail_setup("mkdtemp");
        root = tmpl;
        owns_root = true;
    } else {
        // Normalising keeps a final slash, so "/a/b/" loses it below, as path() adds its own; "/"
        // stays as it is.
        root = fs::absolute(options.root).lexically_normal().string();
        if (root.size() > 1 && root.back() == '/')
            root.pop_back();
    }
    for (const char *dir : {"dev", "tmp", "run", "usr/etc/icon"}) {
        std::error_code ec;
        fs::create_directories(path(dir), ec);
        if (ec)
            fail_setup(path(dir));
    }

    listeners.emplace_back(listen_unix(path("dev/glcd")), "glcd");
    if (options.gpio)
        listeners.emplace_back(listen_unix(path("dev/gpio")), "gpio");
    else
        unlink(path("dev/gpio").c_str());

    make_fifo(path("dev/kbd"));
    // Opened for both directions, the FIFO needs no other end to be there, and keys written before
    // a reader comes wait in it.
    kbd_fd = open(path("dev/kbd").c_str(), O_RDWR | O_CLOEXEC);
    if (kbd_fd < 0)
        fail_setup(path("dev/kbd"));

    make_flash(path("dev"), options);

    // With a reader holding the FIFO open for writing as well, it never sees
    // end of file between writers, and the server's non-blocking open succeeds.
    make_fifo(path("tmp/svcctl"));
    // Without the controller the FIFO exists but has no reader here, so a non-blocking open for
    // writing fails with ENXIO unless another process reads it.
    if (options.service_controller) {
        svcctl_fd = open(path("tmp/svcctl").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (svcctl_fd < 0)
            fail_setup(path("tmp/svcctl"));
    }

    copy_icons(options.icons_dir, path("usr/etc/icon"));
}

void Terminal::Impl::run()
{
    for (;;) {
        // The order is the wake pipe, the listeners, the service FIFO if open, then the
        // connections; the index i below walks the results in the same order.
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
        // A listener whose restart failed is -1 here; poll ignores negative descriptors and
        // reports nothing for them.
        for (const auto &[fd, device] : listeners)
            fds.push_back({fd, POLLIN, 0});
        if (svcctl_fd >= 0)
            fds.push_back({svcctl_fd, POLLIN, 0});
        for (const DeviceConnection &conn : connections)
            fds.push_back({conn.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The connections may change: poll again afterwards.
        if (fds[0].revents) {
            if (!run_jobs())
                return;
            continue;
        }
        size_t i = 1;
        for (const auto &[fd, device] : listeners)
            if (fds[i++].revents & POLLIN)
                accept_from(fd, device);
        // i moves on only when the FIFO is open, just as its entry was added only then.
        if (svcctl_fd >= 0 && (fds[i++].revents & POLLIN))
            read_service_request();
        // Connections accepted in this round come after the polled ones.
        size_t polled = fds.size() - i;
        // k counts poll results and c the connections left. If the second of three ends, it is
        // erased at c = 1, and the third, now at 1, is matched with k = 2.
        for (size_t c = 0, k = 0; k < polled; ++k) {
            // Any event counts, hang-ups and errors included: the read in serve_input then finds
            // the end.
            if (fds[i + k].revents && !serve_input(connections[c])) {
                close(connections[c].fd);
                connections.erase(connections.begin() + static_cast<long>(c));
            } else {
                ++c;
            }
        }
    }
}

void Terminal::Impl::accept_from(int listen_fd, const std::string &device)
{
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The client may have gone between poll and accept; the loop just goes on.
    if (fd < 0)
        return;
    connections.push_back({fd, device, {}});
    // connections needs no lock on this thread, but taken is read by connections_taken from
    // others.
    std::lock_guard lock(mutex);
    ++taken[device];
}

// Reads what has arrived and answers every whole request, the replies to the
// requests read together in one send. False when the connection is over.
bool Terminal::Impl::serve_input(DeviceConnection &conn)
{
    uint8_t chunk[65536];
    // One read a round, so that a busy client does not keep the others waiting; poll reports what
    // is left again.
    ssize_t got = read(conn.fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    if (got <= 0)
        return false;
    conn.input.insert(conn.input.end(), chunk, chunk + got);

    std::string replies;
    size_t used = 0;
    bool oversized = false;
    while (conn.input.size() - used >= sizeof(dev_request_header)) {
        dev_request_header header;
        // Copied out because a header can start at any byte of the input, aligned or not.
        std::memcpy(&header, conn.input.data() + used, sizeof header);
        // Checked before waiting for the payload, which bounds what a connection can pile up.
        // Requests ahead of this one are still answered, since the connection is closed only after
        // the send.
        if (header.length > kMaxPayload) {
            oversized = true;
            break;
        }
        size_t whole = sizeof header + header.length;
        // The rest has not arrived; the bytes stay in the input for the next read.
        if (conn.input.size() - used < whole)
            break;
        const uint8_t *payload = conn.input.data() + used + sizeof header;
        DeviceRequest request{conn.device, header.op, header.request, header.value,
                              std::vector<uint8_t>(payload, payload + header.length)};
        used += whole;

        // Looked up for each request, so set_mode takes effect even among requests read together.
        const DeviceMode mode = mode_of(conn.device);
        // Such a request is recorded but leaves the panel and the backlight unchanged.
        if (mode == DeviceMode::silent || conn.muted) {
            drivers.record(std::move(request));
            continue;
        }
        std::vector<Event> events;
        dev_reply reply = drivers.serve(std::move(request), events);
        // Comes before the send, so the callback has run by the time the client sees the reply.
        emit(events);
        const size_t length = mode == DeviceMode::short_reply ? sizeof reply / 2 : sizeof reply;
        replies.append(reinterpret_cast<const char *>(&reply), length);
        // After half a reply nothing more: the requests sent behind the one
        // it answers must not complete it.
        if (mode == DeviceMode::short_reply)
            conn.muted = true;
    }
    // Done once after the loop, so that the remaining bytes are moved only once however many
    // requests were read.
    conn.input.erase(conn.input.begin(), conn.input.begin() + static_cast<long>(used));
    // A client that does not read its replies loses the connection.
    if (!replies.empty() && send(conn.fd, replies.data(), replies.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(replies.size()))
        return false;
    return !oversized;
}

DeviceMode Terminal::Impl::mode_of(const std::string &device)
{
    std::lock_guard lock(mutex);
    auto it = modes.find(device);
    return it == modes.end() ? DeviceMode::normal : it->second;
}

void Terminal::Impl::read_service_request()
{
    char buf[4096];
    // A FIFO keeps no borders between writes: two that arrive before this read become one entry.
    ssize_t got = read(svcctl_fd, buf, sizeof buf);
    if (got <= 0)
        return;
    std::string text(buf, static_cast<size_t>(got));
    {
        std::lock_guard lock(mutex);
        service_requests.push_back(text);
    }
    emit({{Event::ServiceRequest, text}});
}

void Terminal::Impl::emit(const std::vector<Event> &events)
{
    std::function<void(const Event &)> cb;
    {
        std::lock_guard lock(mutex);
        // Copied so that it is called without the lock; a callback may then call service_requests
        // or on_event, which take the same mutex.
        cb = callback;
    }
    if (cb)
        for (const Event &event : events)
            cb(event);
}

Terminal::Terminal(TerminalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Defined here because destroying impl_ needs the complete Impl.
Terminal::~Terminal() = default;

const std::string &Terminal::root() const { return impl_->root; }
std::string Terminal::path(const std::string &relative) const { return impl_->path(relative); }

std::vector<DeviceRequest> Terminal::requests() const { return impl_->drivers.requests(); }
std::vector<DeviceRequest> Terminal::requests(const std::string &device) const
{
    return impl_->drivers.requests(device);
}
void Terminal::clear_requests() { impl_->drivers.clear_requests(); }
PanelState Terminal::panel() const { return impl_->drivers.panel(); }
BacklightState Terminal::backlight() const { return impl_->drivers.backlight(); }

void Terminal::key(uint8_t code) { keys({code}); }

void Terminal::keys(const std::vector<uint8_t> &codes)
{
    std::lock_guard lock(impl_->kbd_mutex);
    // With the keypad closed the codes are dropped without an error.
    if (impl_->kbd_fd >= 0 &&
        write(impl_->kbd_fd, codes.data(), codes.size()) != static_cast<ssize_t>(codes.size()))
        throw std::runtime_error(std::string("emulated terminal: dev/kbd: ") + std::strerror(errno));
}

void Terminal::close_keypad()
{
    std::lock_guard lock(impl_->kbd_mutex);
    // Once no writer is left, a reader gets end of file after the keys still in the FIFO.
    if (impl_->kbd_fd >= 0)
        close(impl_->kbd_fd);
    impl_->kbd_fd = -1;
}

void Terminal::open_keypad()
{
    std::lock_guard lock(impl_->kbd_mutex);
    // Does nothing to a keypad that is already open, so its unread keys stay.
    if (impl_->kbd_fd < 0)
        impl_->kbd_fd = open(path("dev/kbd").c_str(), O_RDWR | O_CLOEXEC);
    if (impl_->kbd_fd < 0)
        throw std::runtime_error(std::string("emulated terminal: dev/kbd: ") + std::strerror(errno));
}

size_t Terminal::keys_pending() const
{
    std::lock_guard lock(impl_->kbd_mutex);
    int pending = 0;
    // FIONREAD gives the bytes not yet read, and each key is one byte. A closed keypad counts as
    // 0.
    if (impl_->kbd_fd < 0 || ioctl(impl_->kbd_fd, FIONREAD, &pending) != 0)
        return 0;
    return static_cast<size_t>(pending);
}

bool Terminal::wait_keys_read(int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The keys are looked at before the time, so an empty FIFO gives true even with a timeout of
    // 0.
    while (keys_pending() > 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::string> Terminal::service_requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->service_requests;
}

void Terminal::fail(const std::string &device, uint32_t op, uint32_t request, int err)
{
    impl_->drivers.fail(device, op, request, err);
}

void Terminal::set_mode(const std::string &device, DeviceMode mode)
{
    std::lock_guard lock(impl_->mutex);
    // Holds from the next request on. A connection already muted by a short reply stays so until
    // it is closed, even if the mode goes back to normal.
    impl_->modes[device] = mode;
}

void Terminal::close_connections(const std::string &device)
{
    // The job closes the connections on their own thread; when this returns, they are closed.
    impl_->on_thread([this, device] { impl_->close_connections(device); });
}

void Terminal::restart(const std::string &device)
{
    impl_->on_thread([this, device] {
        impl_->close_connections(device);
        if (device == "glcd")
            impl_->drivers.restart_panel();
        for (auto &[fd, name] : impl_->listeners) {
            if (name != device)
                continue;
            close(fd);
            // listen_unix can throw, and the old number must not stay in the list, where it could
            // later stand for another open file. The exception reaches the caller of restart
            // through on_thread.
            fd = -1;
            fd = listen_unix(path("dev/" + device));
        }
    });
}

uint64_t Terminal::connections_taken(const std::string &device) const
{
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->taken.find(device);
    return it == impl_->taken.end() ? 0 : it->second;
}

void Terminal::write_settings(const std::vector<std::pair<std::string, std::string>> &settings)
{
    // dev/syscfg links to fla5, the partition that make_flash seeds. The data holds only the
    // settings given here; seeded ones are not merged in.
    if (!write_registry_image(path("dev/syscfg"), 0, "syscfg", settings_text(settings)))
        throw std::runtime_error("emulated terminal: cannot write the settings to " + path("dev/syscfg"));
}

std::string Terminal::read_registry_entry(const std::string &device_relative, const std::string &name,
                                          int base) const
{
    return read_registry_image(path(device_relative), base, name);
}

void Terminal::on_event(std::function<void(const Event &)> callback)
{
    // emit may have copied the previous callback just before this, so that one can still be
    // running when on_event returns.
    std::lock_guard lock(impl_->mutex);
    impl_->callback = std::move(callback);
}

}  // namespace emu
