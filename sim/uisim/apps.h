// SPDX-License-Identifier: GPL-2.0-only
// The apps under test of uisim --app: each a command line as a scenario's
// `run` step takes it, started beside the server once the server answers
// (client_programs.h: {root} filled in, the virtual clock in UICLIENT_CLOCK,
// so that pausing and fast-forwarding move the app's timers with the
// server's), and started anew, the old one stopped, whenever the server is
// (a reboot). Their output lines are notices "app NAME: LINE". Loop thread
// only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uisim/client_programs.h"
#include "uisim/supervisor.h"

namespace uisim {

// The words of one --app command line, added to apps; the reason when it is
// not the words of a `run` step or names an unknown {NAME}.
std::string add_app(std::vector<std::vector<std::string>> &apps, const std::string &command);

class Apps {
public:
    // Made before Supervisor::run(), destroyed after it returns: then the
    // apps are stopped.
    Apps(Supervisor &supervisor, std::vector<std::vector<std::string>> commands);
    ~Apps();
    Apps(const Apps &) = delete;
    Apps &operator=(const Apps &) = delete;

    // The steps that start them in a scenario: "run" and the words as given,
    // {root} kept, a relative program path made absolute.
    std::vector<std::string> run_steps() const;

private:
    Supervisor &supervisor_;
    std::vector<std::vector<std::string>> commands_;
    std::vector<std::unique_ptr<Program>> running_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by the notice listener

    void restart();
    void stop();
    void on_output(Program &program);
};

}  // namespace uisim
