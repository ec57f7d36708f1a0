#include "Browser.hpp"

#include "UrlText.hpp"
#include "bridge/transport/HtmlText.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

namespace orlix::program {

namespace {

std::optional<std::string> findProgram(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (std::filesystem::path(folder) / name).string();
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> findBrowser() {
    if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
        std::string first(browser);
        first = first.substr(0, first.find(':'));
        return findProgram(first);
    }
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY");
    return display ? findProgram("xdg-open") : std::nullopt;
}

void writeRedirectPage(const Folder& folder, const std::string& name, const std::string& url) {
    const std::string target = orlix::bridge::escapedForHtml(url);
    folder.writeFile(name,
                     "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
                     "<meta name=\"referrer\" content=\"no-referrer\">"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" +
                         target +
                         "\"><title>Dashboard</title></head>\n"
                         "<body><p><a href=\"" +
                         target + "\">Open the dashboard</a></p></body></html>\n");
}

// In the browser's process, before exec: serve blocks SIGINT and SIGTERM in every thread to
// wait for them, and a mask (like an ignored signal) survives exec, so a browser started with
// it could not be stopped with Ctrl-C or kill. Async-signal-safe calls only (it runs after
// fork in a threaded process).
void resetSignalsForExec() {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        // Refused, harmlessly, for SIGKILL, SIGSTOP and the C library's own signals.
        sigaction(number, &standard, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

bool openBrowser(const std::string& url, const Folder& folder, const std::string& redirectName) {
    const auto program = findBrowser();
    if (!program) {
        return false;
    }
    writeRedirectPage(folder, redirectName, url);
    const std::string target =
        "file://" + percentEncoded((folder.path() / redirectName).string(), "/");
    // Double fork: the intermediate child exits at once and is reaped here, so the browser is
    // adopted by init and never becomes our zombie. Only async-signal-safe calls after fork.
    const pid_t child = fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        setsid();
        if (fork() == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            resetSignalsForExec();
            char* const argv[] = {const_cast<char*>(program->c_str()),
                                  const_cast<char*>(target.c_str()), nullptr};
            execv(program->c_str(), argv);
            _exit(127);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orlix::program
