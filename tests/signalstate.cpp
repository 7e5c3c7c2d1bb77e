// SPDX-License-Identifier: GPL-2.0-or-later
// Both test binaries start with the signal state of a command typed at an interactive shell:
// no signal ignored and none blocked, whatever their starter left them (a script's command in
// the background ignores SIGINT and SIGQUIT). Every child a test starts, through fork,
// posix_spawn or system, inherits it, so the suite passes however it was started. Handlers
// that a runtime installed before this (a sanitizer's) are kept.
#include <signal.h>

namespace {

struct SignalsAtTheirDefaults {
    SignalsAtTheirDefaults() {
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction current {};
            if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) continue;
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            sigaction(sig, &byDefault, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
    }
};

const SignalsAtTheirDefaults signalsAtTheirDefaults;

}  // namespace
