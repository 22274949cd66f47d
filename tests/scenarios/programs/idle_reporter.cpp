// SPDX-License-Identifier: GPL-2.0-only
// A program that tells the scenario runner what its arguments say ("idle",
// "idle 0", "busy"), one report each as the client library would send them,
// and then waits for ever without the library. Run by the tests of the
// runner's side of the reports.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uiclient_wire.h"

int main(int argc, char **argv)
{
    const char *path = std::getenv("UICLIENT_IDLE");
    sockaddr_un address;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!path || fd < 0 || !uiclient::unix_address(path, address)) {
        std::fprintf(stderr, "idle_reporter: no runner to tell (UICLIENT_IDLE)\n");
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        if (sendto(fd, argv[i], std::strlen(argv[i]), 0, reinterpret_cast<const sockaddr *>(&address),
                   sizeof address) < 0) {
            std::perror("idle_reporter");
            return 1;
        }
    for (;;)
        pause();
}
