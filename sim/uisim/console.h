// SPDX-License-Identifier: GPL-2.0-only
// The console front end of uisim: prints the supervisor's notices on standard
// output and takes keys and commands as lines on standard input.
#pragma once

#include <string>

#include "uisim/supervisor.h"

namespace uisim {

class Console {
public:
    explicit Console(Supervisor &supervisor);
    // The input syntax, for --help and the "help" command.
    static const char *syntax();

private:
    Supervisor &supervisor_;
    std::string pending_;
    void on_input();
    void execute(const std::string &line);
    void press(const std::string &words);
};

}  // namespace uisim
