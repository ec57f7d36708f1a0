// A stand-in browser for the serve tests: writes which signals it was started with blocked and
// which ignored, one line each ("blocked: 2 15"), to the file named by SIGNAL_PROBE_OUTPUT.
// A shell script cannot stand in here: the shell clears its blocked signals when it starts.

#include <signal.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

template <class Holds>
std::string signalsWhere(Holds holds) {
    std::string numbers;
    for (int number = 1; number < NSIG; ++number) {
        if (holds(number)) {
            numbers += " " + std::to_string(number);
        }
    }
    return numbers;
}

bool isIgnored(int number) {
    struct sigaction action {};
    return sigaction(number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

}  // namespace

int main() {
    const char* output = std::getenv("SIGNAL_PROBE_OUTPUT");
    if (output == nullptr) {
        return 2;
    }
    // Written whole: the test reads the file as soon as it exists.
    const std::string partial = std::string(output) + ".part";
    {
        std::ofstream out(partial);
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, nullptr, &blocked);
        out << "blocked:" << signalsWhere([&](int n) { return sigismember(&blocked, n) == 1; })
            << "\n"
            << "ignored:" << signalsWhere(isIgnored) << "\n";
        if (!out) {
            return 1;
        }
    }
    return std::rename(partial.c_str(), output) == 0 ? 0 : 1;
}
