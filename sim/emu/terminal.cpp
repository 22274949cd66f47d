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
#include <tuple>

#include "emu/registry_image.h"
#include "platform/device_protocol.h"
#include "uiclient_wire.h"

namespace emu {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMaxPayload = 1 << 20;  // larger requests close the connection
constexpr int32_t kBacklightLine = 7;
constexpr std::array<int32_t, 3> kBrightLevels = {171, 74, 203};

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
    unlink(path.c_str());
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
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
        fail_setup(path, fd);
    close(fd);
}

void copy_icons(const std::string &from, const std::string &to)
{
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
    for (const auto &[name, value] : settings)
        text += name + "=\"" + value + "\"\n";
    return text;
}

int32_t int_at(const std::vector<uint8_t> &bytes, size_t index)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[index * 4 + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// What a driver request needs: the op it must come with and, for a pointer
// argument, how many bytes it reads.
struct RequestForm {
    const char *device;
    uint32_t request;
    uint32_t op;
    uint32_t length;
};
constexpr RequestForm kRequestForms[] = {
    {"glcd", 161, DEV_OP_IOCTL_PTR, 16}, {"glcd", 8, DEV_OP_IOCTL_PTR, 4}, {"glcd", 12, DEV_OP_IOCTL_INT, 0},
    {"glcd", 14, DEV_OP_IOCTL_PTR, 12},  {"glcd", 2, DEV_OP_IOCTL_PTR, 4}, {"gpio", 1, DEV_OP_IOCTL_PTR, 8},
};

// The errno a driver gives a request of the wrong form, 0 when well formed.
int form_error(const DeviceRequest &r)
{
    if (r.op == DEV_OP_WRITE)
        return r.device == "glcd" ? 0 : EINVAL;
    if (r.op != DEV_OP_IOCTL_PTR && r.op != DEV_OP_IOCTL_INT)
        return EINVAL;
    for (const RequestForm &form : kRequestForms) {
        if (r.device != form.device || r.request != form.request)
            continue;
        if (r.op != form.op)
            return form.op == DEV_OP_IOCTL_PTR ? EFAULT : EINVAL;
        return r.payload.size() < form.length ? EFAULT : 0;
    }
    return ENOTTY;
}

struct DeviceConnection {
    int fd;
    std::string device;
    std::vector<uint8_t> input;
    bool muted = false;  // has sent a short reply: takes requests, answers nothing more
};

}  // namespace

std::vector<int32_t> DeviceRequest::ints() const
{
    std::vector<int32_t> values(payload.size() / 4);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int_at(payload, i);
    return values;
}

struct Terminal::Impl {
    TerminalOptions options;
    std::string root;
    bool owns_root = false;

    mutable std::mutex mutex;  // guards everything below up to the descriptors
    std::vector<DeviceRequest> requests;
    PanelState panel;
    BacklightState backlight;
    std::map<std::tuple<std::string, uint32_t, uint32_t>, int> faults;
    std::map<std::string, DeviceMode> modes;
    std::map<std::string, uint64_t> taken;  // connections accepted, by device
    std::vector<std::string> service_requests;
    std::function<void(const Event &)> callback;

    mutable std::mutex kbd_mutex;
    int kbd_fd = -1;

    // Work for the emulator thread, and whether it is to end; each wakes it.
    std::mutex jobs_mutex;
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
    dev_reply serve(DeviceRequest request, std::vector<Event> &events);
    void record(DeviceRequest request);
    void apply(const DeviceRequest &r, dev_reply &reply, std::vector<Event> &events);
    void read_service_request();
    void emit(const std::vector<Event> &events);
    std::string path(const std::string &relative) const { return root + "/" + relative; }
};

Terminal::Impl::Impl(TerminalOptions opts) : options(std::move(opts))
{
    if (options.icons_dir.empty())
        options.icons_dir = UISVR_SOURCE_DIR "/assets/icon";
    try {
        make_root();
        if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
            fail_setup("pipe");
    } catch (...) {
        release();
        throw;
    }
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
        done = jobs.back().second.get_future();
    }
    char go = 1;
    [[maybe_unused]] ssize_t n = write(wake[1], &go, 1);
    done.get();
}

// On the emulator thread: the jobs waiting. False when the thread is to end.
bool Terminal::Impl::run_jobs()
{
    char drain[64];
    while (read(wake[0], drain, sizeof drain) > 0) {
    }
    std::vector<std::pair<std::function<void()>, std::promise<void>>> ready;
    {
        std::lock_guard lock(jobs_mutex);
        if (stopping)
            return false;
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
    if (owns_root) {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

void Terminal::Impl::make_root()
{
    if (options.root.empty()) {
        char tmpl[] = "/tmp/uisim-XXXXXX";
        if (!mkdtemp(tmpl))
            fail_setup("mkdtemp");
        root = tmpl;
        owns_root = true;
    } else {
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
    kbd_fd = open(path("dev/kbd").c_str(), O_RDWR | O_CLOEXEC);
    if (kbd_fd < 0)
        fail_setup(path("dev/kbd"));

    for (const char *partition : {"dev/fla5", "dev/fla6", "dev/fla7", "dev/hwinfo"})
        make_partition(path(partition), options.partition_size);
    unlink(path("dev/syscfg").c_str());
    if (symlink("fla5", path("dev/syscfg").c_str()) != 0)
        fail_setup(path("dev/syscfg"));
    if (options.seed_registry &&
        !write_registry_image(path("dev/fla5"), 0, "syscfg",
                              settings_text({{"SIP_LOCAL_PHONE_NUM", options.extension},
                                             {"UPTIME_COUNTER", "0"},
                                             {"BOOT_CYCLE_COUNTER", "0"}}))) {
        errno = ENOSPC;
        fail_setup("seeding the registry in " + path("dev/fla5"));
    }

    // With a reader holding the FIFO open for writing as well, it never sees
    // end of file between writers, and the server's non-blocking open succeeds.
    make_fifo(path("tmp/svcctl"));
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
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}};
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
        if (svcctl_fd >= 0 && (fds[i++].revents & POLLIN))
            read_service_request();
        // Connections accepted in this round come after the polled ones.
        size_t polled = fds.size() - i;
        for (size_t c = 0, k = 0; k < polled; ++k) {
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
    if (fd < 0)
        return;
    connections.push_back({fd, device, {}});
    std::lock_guard lock(mutex);
    ++taken[device];
}

// Reads what has arrived and answers every whole request, the replies to the
// requests read together in one send. False when the connection is over.
bool Terminal::Impl::serve_input(DeviceConnection &conn)
{
    uint8_t chunk[65536];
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
        std::memcpy(&header, conn.input.data() + used, sizeof header);
        if (header.length > kMaxPayload) {
            oversized = true;
            break;
        }
        size_t whole = sizeof header + header.length;
        if (conn.input.size() - used < whole)
            break;
        const uint8_t *payload = conn.input.data() + used + sizeof header;
        DeviceRequest request{conn.device, header.op, header.request, header.value,
                              std::vector<uint8_t>(payload, payload + header.length)};
        used += whole;

        const DeviceMode mode = mode_of(conn.device);
        if (mode == DeviceMode::silent || conn.muted) {
            record(std::move(request));
            continue;
        }
        std::vector<Event> events;
        dev_reply reply = serve(std::move(request), events);
        emit(events);
        const size_t length = mode == DeviceMode::short_reply ? sizeof reply / 2 : sizeof reply;
        replies.append(reinterpret_cast<const char *>(&reply), length);
        // After half a reply nothing more: the requests sent behind the one
        // it answers must not complete it.
        if (mode == DeviceMode::short_reply)
            conn.muted = true;
    }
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

void Terminal::Impl::record(DeviceRequest request)
{
    std::lock_guard lock(mutex);
    if (options.record_requests)
        requests.push_back(std::move(request));
}

dev_reply Terminal::Impl::serve(DeviceRequest request, std::vector<Event> &events)
{
    std::lock_guard lock(mutex);
    dev_reply reply{request.op == DEV_OP_WRITE ? static_cast<int>(request.payload.size()) : 0, 0};
    uint32_t fault_request = request.op == DEV_OP_WRITE ? 0 : request.request;
    auto fault = faults.find({request.device, request.op, fault_request});
    int err = fault != faults.end() ? fault->second : form_error(request);
    if (err != 0)
        reply = {-1, err};
    else
        apply(request, reply, events);
    if (options.record_requests)
        requests.push_back(std::move(request));
    return reply;
}

// The effect of a well-formed request on the panel or the backlight.
void Terminal::Impl::apply(const DeviceRequest &r, dev_reply &reply, std::vector<Event> &events)
{
    if (r.device == "gpio") {
        if (int_at(r.payload, 0) == kBacklightLine) {
            backlight.state = r.payload[4];
            ++backlight.requests;
            events.push_back({Event::Backlight, std::to_string(backlight.state)});
        }
        return;
    }
    if (r.op == DEV_OP_WRITE) {
        if (r.payload.size() == static_cast<size_t>(kFrameBytes)) {
            std::memcpy(panel.frame.data(), r.payload.data(), kFrameBytes);
            ++panel.frames;
            events.push_back({Event::Frame, std::to_string(panel.frames)});
            // The driver brings a switched-off panel back with the bright
            // levels and a frame; request 2 with 1 comes only at start-up.
            if (!panel.on && panel.levels == kBrightLevels) {
                panel.on = true;
                events.push_back({Event::Power, "on"});
            }
        }
        reply.result = static_cast<int>(r.payload.size());
    } else if (r.request == 2) {
        panel.on = int_at(r.payload, 0) != 0;
        events.push_back({Event::Power, panel.on ? "on" : "off"});
    } else if (r.request == 14) {
        for (size_t i = 0; i < panel.levels.size(); ++i)
            panel.levels[i] = int_at(r.payload, i);
        events.push_back({Event::Levels, std::to_string(panel.levels[0]) + " " +
                                             std::to_string(panel.levels[1]) + " " +
                                             std::to_string(panel.levels[2])});
    }
}

void Terminal::Impl::read_service_request()
{
    char buf[4096];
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
        cb = callback;
    }
    if (cb)
        for (const Event &event : events)
            cb(event);
}

Terminal::Terminal(TerminalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Terminal::~Terminal() = default;

const std::string &Terminal::root() const { return impl_->root; }
std::string Terminal::path(const std::string &relative) const { return impl_->path(relative); }

std::vector<DeviceRequest> Terminal::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<DeviceRequest> Terminal::requests(const std::string &device) const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<DeviceRequest> selected;
    for (const DeviceRequest &r : impl_->requests)
        if (r.device == device)
            selected.push_back(r);
    return selected;
}

void Terminal::clear_requests()
{
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

PanelState Terminal::panel() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->panel;
}

BacklightState Terminal::backlight() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->backlight;
}

void Terminal::key(uint8_t code) { keys({code}); }

void Terminal::keys(const std::vector<uint8_t> &codes)
{
    std::lock_guard lock(impl_->kbd_mutex);
    if (impl_->kbd_fd >= 0 &&
        write(impl_->kbd_fd, codes.data(), codes.size()) != static_cast<ssize_t>(codes.size()))
        throw std::runtime_error(std::string("emulated terminal: dev/kbd: ") + std::strerror(errno));
}

void Terminal::close_keypad()
{
    std::lock_guard lock(impl_->kbd_mutex);
    if (impl_->kbd_fd >= 0)
        close(impl_->kbd_fd);
    impl_->kbd_fd = -1;
}

void Terminal::open_keypad()
{
    std::lock_guard lock(impl_->kbd_mutex);
    if (impl_->kbd_fd < 0)
        impl_->kbd_fd = open(path("dev/kbd").c_str(), O_RDWR | O_CLOEXEC);
    if (impl_->kbd_fd < 0)
        throw std::runtime_error(std::string("emulated terminal: dev/kbd: ") + std::strerror(errno));
}

size_t Terminal::keys_pending() const
{
    std::lock_guard lock(impl_->kbd_mutex);
    int pending = 0;
    if (impl_->kbd_fd < 0 || ioctl(impl_->kbd_fd, FIONREAD, &pending) != 0)
        return 0;
    return static_cast<size_t>(pending);
}

bool Terminal::wait_keys_read(int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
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
    std::lock_guard lock(impl_->mutex);
    auto key = std::make_tuple(device, op, op == DEV_OP_WRITE ? 0u : request);
    if (err == 0)
        impl_->faults.erase(key);
    else
        impl_->faults[key] = err;
}

void Terminal::set_mode(const std::string &device, DeviceMode mode)
{
    std::lock_guard lock(impl_->mutex);
    impl_->modes[device] = mode;
}

void Terminal::close_connections(const std::string &device)
{
    impl_->on_thread([this, device] { impl_->close_connections(device); });
}

void Terminal::restart(const std::string &device)
{
    impl_->on_thread([this, device] {
        impl_->close_connections(device);
        if (device == "glcd") {
            // A display driver starts with its panel off and blank; the count of frames goes on.
            std::lock_guard lock(impl_->mutex);
            impl_->panel = PanelState{.frames = impl_->panel.frames};
        }
        for (auto &[fd, name] : impl_->listeners) {
            if (name != device)
                continue;
            close(fd);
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
    std::lock_guard lock(impl_->mutex);
    impl_->callback = std::move(callback);
}

}  // namespace emu
