// SPDX-License-Identifier: GPL-2.0-only
// unix_listen: the server's listening UNIX stream sockets, and their removal.
#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "listen";

constexpr int backlog = 128;

// The file each listening socket made, to remove it at the end.
struct socket_file {
    int fd;
    std::string path;
    dev_t dev;
    ino_t ino;
};
std::vector<socket_file> socket_files;

void remember_file(int fd, const std::string &path)
{
    std::erase_if(socket_files, [fd](const socket_file &f) { return f.fd == fd; });
    struct stat st;
    if (lstat(path.c_str(), &st) == 0)
        socket_files.push_back({fd, path, st.st_dev, st.st_ino});
}

// A socket file left by an earlier run is removed; any other kind of file,
// a symbolic link included, is not ours to delete or to follow.
bool remove_stale_socket(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) {
        UI_LOG(LOG_FAILED, "FAILED: %s is not a socket: left as it is", path.c_str());
        errno = EEXIST;
        return false;
    }
    return unlink(path.c_str()) == 0;
}

// --socket-group: the file gets that group before the socket listens. The
// group the file was made with (the server's own, as under the systemd unit,
// whose system-call filter forbids chown) needs no change.
bool give_group(const std::string &path)
{
    struct stat st;
    if (config.socket_group.empty() || (lstat(path.c_str(), &st) == 0 && st.st_gid == config.socket_gid))
        return true;
    if (lchown(path.c_str(), static_cast<uid_t>(-1), config.socket_gid) == 0)
        return true;
    UI_LOG(LOG_FAILED, "FAILED: %s cannot be given the group %s: %m", path.c_str(),
           config.socket_group.c_str());
    return false;
}

int bind_and_listen(const std::string &path)
{
    sockaddr_un address;
    if (!platform::unix_address(path, &address) || !remove_stale_socket(path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The file gets mode 0660 as bind creates it: no moment with wider rights.
    mode_t old_mask = umask(0117);
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    umask(old_mask);
    if (bound == 0 && give_group(path) && listen(fd, backlog) == 0) {
        remember_file(fd, path);
        return fd;
    }
    int error = errno;
    close(fd);
    errno = error;
    return -1;
}

}  // namespace

bool platform::unix_address(const std::string &path, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address->sun_path) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return false;
    }
    path.copy(address->sun_path, path.size());
    return true;
}

int unix_listen(int, const char *path)
{
    int fd = bind_and_listen(dev_resolve(path));
    if (fd < 0)
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
    return fd;
}

// Another server started since may have put its own socket at the path (a
// stale socket is removed at start): that one is not ours to delete.
int unix_unlisten(int fd)
{
    auto file = std::find_if(socket_files.begin(), socket_files.end(),
                             [fd](const socket_file &f) { return f.fd == fd; });
    if (file != socket_files.end()) {
        struct stat st;
        if (lstat(file->path.c_str(), &st) == 0 && st.st_dev == file->dev && st.st_ino == file->ino)
            unlink(file->path.c_str());
        socket_files.erase(file);
    }
    return close(fd);
}
