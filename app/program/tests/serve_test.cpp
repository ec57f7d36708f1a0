// `orlix serve` and `orlix list` as processes: the printed link, the access token's sources,
// the running-servers files, the browser's redirect page, and the orderly end on SIGTERM (the
// module's shutdown function runs, exit code 0) or on a script's os.exit (under `orlix run`
// too). Every wait has a deadline.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RawConnection.hpp"
#include "ScratchFolder.hpp"
#include "WsTestClient.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The test's environment with `changes` applied (an empty value removes the variable).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes) {
    // Variables that a change names are left out first and the new values added after, so that no
    // name is in the result twice; which of two a program would see isn't defined.
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // For "PATH=/bin" the name is "PATH". An entry without '=' is compared whole, since substr
        // takes npos as the rest.
        if (changes.count(text.substr(0, text.find('='))) == 0) {
            result.push_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        if (!value.empty()) {
            result.push_back(name + "=" + value);
        }
    }
    return result;
}

// One child process with its standard output and error read through pipes.
class Child {
  public:
    // The first argument has to be a path, because posix_spawn, unlike posix_spawnp, doesn't
    // search PATH. The child runs once the constructor ends; a failed start is recorded as a test
    // failure and leaves the object without a process to wait for.
    explicit Child(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {}) {
        int out[2];
        int err[2];
        // Close-on-exec keeps these ends out of other children started while this one lives. One
        // that inherited a write end would hold the pipe open, and its end would not be seen here.
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copy, so the child keeps its standard output and error
        // and loses the pipes' own descriptors.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : arguments) {
            // posix_spawn takes pointers to non-const characters but doesn't change them. They
            // point into the caller's strings, which live until it returns.
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // A named variable, not a temporary: envp points into these strings and has to stay valid
        // until the spawn.
        const auto variables = environmentWith(environment);
        std::vector<char*> envp;
        for (const auto& v : variables) {
            envp.push_back(const_cast<char*>(v.c_str()));
        }
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies. With these left open, read would wait for more text and
        // not report the end after the child is gone.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    // A test that leaves early through ASSERT still ends its child here, and waitpid collects it
    // so that no zombie stays.
    ~Child() {
        // kill with -1 would signal every process this user may signal, hence the test of pid_.
        // After the exit was collected the system may reuse the number, hence exited_.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads standard output until `pattern` matches a line; the match, or empty at the deadline.
    std::smatch waitForLine(const std::regex& pattern, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Only whole lines move to lines_. Text after the last newline stays unscanned until a
            // later read completes it, so a pattern isn't tried on half a link.
            for (std::size_t end; (end = out_text.find('\n', scanned_)) != std::string::npos;) {
                lines_.push_back(out_text.substr(scanned_, end - scanned_));
                scanned_ = end + 1;
            }
            // All lines so far are tried each time, including those read by an earlier wait, so a
            // test can ask for lines in another order than they were printed.
            for (const auto& line : lines_) {
                std::smatch match;
                if (std::regex_match(line, match, pattern)) {
                    // The match holds iterators into the text it was made on, and lines_ moves its
                    // strings when it grows. So the match is made again on a copy that stays where
                    // it is.
                    matchedLine_ = line;
                    std::regex_match(matchedLine_, match, pattern);
                    return match;
                }
            }
            // The lines are tried before the clock, so what the last read brought still counts.
            // When both pipes are closed no line can follow, and a child that has refused to start
            // is reported at once and not at the deadline.
            if (Clock::now() >= deadline || !readSome(deadline)) {
                return {};
            }
        }
    }

    // Waits for the exit, reading what remains; the exit status, or -1 at the deadline.
    int waitForExit(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        // Waiting and reading take turns. A plain blocking waitpid could last forever: a child
        // that fills its pipe stops in write and doesn't exit until somebody reads.
        while (Clock::now() < deadline) {
            int status = 0;
            // WNOHANG returns 0 at once while the child still runs.
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Set as soon as the exit is collected, so that the destructor sends no signal to
                // a number that may by now be another process's.
                exited_ = true;
                // What the child wrote last can still be in the pipes. The checks on out_text and
                // err_text after an exit rely on having all of it.
                while (readSome(Clock::now() + std::chrono::milliseconds(100))) {
                }
                // A death by signal is given as a shell gives it: SIGKILL, number 9, makes 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readSome(Clock::now() + std::chrono::milliseconds(50));
        }
        // The child still runs; the destructor ends it.
        return -1;
    }

    void signal(int number) { kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Public so that tests can search the whole output and show it when a check fails. Both grow
    // only inside the waiting functions, so text printed since the last wait isn't here yet.
    std::string out_text;
    std::string err_text;

  private:
    // Reads what is available on either pipe until the deadline; false when both are closed.
    bool readSome(Clock::time_point deadline) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A deadline in the past becomes 0, a look without waiting, as a negative timeout would
        // make poll wait without end. A timeout or an interrupted poll counts as still open, and
        // the callers watch their own clock.
        if (poll(fds, 2, static_cast<int>(std::max<long>(0, wait.count()))) <= 0) {
            return true;
        }
        bool open = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Nothing to read here, but not closed either: a quiet pipe keeps the result true.
            if (fds[i].revents == 0) {
                open = true;
                continue;
            }
            // poll also reports a closed pipe, and read then gives 0. One read per pipe is enough,
            // since it doesn't block after poll reported it and the callers come back for the
            // rest.
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (i == 0 ? out_text : err_text).append(buffer, static_cast<std::size_t>(got));
                open = true;
            }
        }
        return open;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool exited_ = false;
    // Where in out_text the first line not yet moved to lines_ begins.
    std::size_t scanned_ = 0;
    std::vector<std::string> lines_;
    // The text that the last match returned by waitForLine points into.
    std::string matchedLine_;
};

// A token as long as serve asks for: 16 characters at least.
const std::string kToken = "test-token-0123456789";

// Groups: 1 the port, 2 the session in hex, 3 the token. It has to match a whole line, so a link
// with a note after it isn't taken.
const std::regex dashboardLine(
    R"(dashboard: http://127\.0\.0\.1:(\d+)/\?session=([0-9a-f]+)&token=(\S+))");

using orlix::program::test::ScratchFolder;

// The mask keeps the nine permission bits and drops the file type. stat follows a link, so the
// mode is the target's.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

using orlix::program::test::readText;

// `orlix list` (with `arguments`) run to its end; its standard output.
std::string listServers(const std::map<std::string, std::string>& environment,
                        const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> command{ORLIX_PROGRAM, "list"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Child list(command, environment);
    // Waiting for the end makes the output complete before it is returned.
    EXPECT_EQ(list.waitForExit(std::chrono::seconds(30)), 0) << list.err_text;
    return list.out_text;
}

// In the order list prints them; the JSON form is used so that the test doesn't depend on the
// wording of the text.
std::vector<pid_t> listedPids(const std::map<std::string, std::string>& environment) {
    std::vector<pid_t> pids;
    for (const auto& server : nlohmann::json::parse(listServers(environment, {"--json"}))) {
        pids.push_back(server.at("pid").get<pid_t>());
    }
    return pids;
}

TEST(Serve, PrintsOneLinkAndTheStopHintAndEndsInOrderOnSigterm) {
    // Port 0 lets the system pick a free one, so that tests can run side by side; the real number
    // is then read from the link.
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token", kToken});
    const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << "no dashboard line; stdout:\n"
                               << serve.out_text << "\nstderr:\n"
                               << serve.err_text;
    EXPECT_EQ(line[3].str(), kToken);
    // Copied out now, because the next wait that finds a line replaces the text this match points
    // into.
    const std::string session = line[2].str();
    EXPECT_FALSE(
        serve.waitForLine(std::regex("Press Ctrl-C to stop\\."), std::chrono::seconds(10)).empty())
        << serve.out_text;
    // The only link is the one with the token: an address without it leads nowhere.
    EXPECT_EQ(serve.err_text.find("http://"), std::string::npos) << serve.err_text;

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    // This line shows that the stop went through the module: exit code 0 alone wouldn't tell
    // whether its shutdown ran.
    EXPECT_NE(serve.out_text.find("dashboard: session " + session + " closed"), std::string::npos)
        << "the shutdown function did not run; stdout:\n"
        << serve.out_text;
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing. A server thread
// stuck in such an open would keep serve from ending, so the test stops it after the script has
// had all its answers.
TEST(Serve, StopsOnSigtermAfterTheLayoutStoreWasPointedAtAFifo) {
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token", kToken,
                 "--script", ORLIX_LUA_TESTS "/special_file_test.lua"});
    const auto done = serve.waitForLine(std::regex("special file: every request answered"),
                                        std::chrono::seconds(60));
    ASSERT_FALSE(done.empty()) << "stdout:\n" << serve.out_text << "\nstderr:\n" << serve.err_text;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
}

TEST(Serve, MakesARandomTokenAndNeverLogsIt) {
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser"});
    const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << serve.err_text;
    const std::string token = line[3].str();
    // 32 hex digits of 4 bits each, 128 bits.
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    // Ctrl-C sends SIGINT, so this stop has to be as orderly as the one by SIGTERM.
    serve.signal(SIGINT);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    // Checked after the exit, when err_text also holds what was logged during the stop.
    EXPECT_EQ(serve.err_text.find(token), std::string::npos) << "the token reached the log";
}

// Runs the real program for what the parser's tests check in process, to see that main turns a
// usage error into exit code 2 with the usage on standard error. The last row has no command at
// all.
TEST(Serve, RefusesBadOptionsWithUsage) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{ORLIX_PROGRAM, "serve", "--port", "70000"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--bogus"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--max-pages", "0"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--max-subscriptions=lots"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--max-nesting", "-1"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--ip", "localhost"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--ip", "[127.0.0.1]"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--port-retries", "-1"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--allow-host", ""},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--allow-host", "evil@example"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--allow-origin", "example.com"},
          std::vector<std::string>{ORLIX_PROGRAM, "run"},
          std::vector<std::string>{ORLIX_PROGRAM}}) {
        // The third word tells the rows apart, where there is one.
        SCOPED_TRACE(arguments.size() > 2 ? arguments[2] : "no option");
        Child child(arguments);
        EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 2);
        EXPECT_NE(child.err_text.find("usage:"), std::string::npos) << child.err_text;
    }
}

TEST(Serve, AFailingStartupReportsAndExitsOne) {
    Child serve({ORLIX_PROGRAM, "serve", "--no-browser", "--project", "/no/such/project"});
    // Exit code 1 and not 2: the command line is well formed, and only the start finds that the
    // folder isn't there.
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 1);
    EXPECT_NE(serve.err_text.find("/no/such/project"), std::string::npos) << serve.err_text;
}

// Nothing waits for a writer: the type is checked before anything is read. A start that
// hangs on the FIFO shows as no exit within the wait.
TEST(Serve, AConfigFileThatIsAFifoIsRefusedAtOnce) {
    ScratchFolder scratch;
    const auto fifo = scratch / "config.toml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child serve({ORLIX_PROGRAM, "serve", "--no-browser", "--config", fifo.string()});
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 2);
    EXPECT_NE(serve.err_text.find(fifo.string() + ": not a regular file"), std::string::npos)
        << serve.err_text;
}

// A port of this machine's loopback that something else listens on, for the test's life.
class BusyPort {
  public:
    // Binding to port 0 takes a free port, and the socket is kept open so that the port stays
    // taken. Connections are not accepted, which doesn't matter: a server started on it fails at
    // bind.
    BusyPort() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 1), 0);
        // bind doesn't write back the port the system chose, so it has to be asked for.
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        // The address holds the port in network byte order.
        port_ = ntohs(address.sin_port);
    }
    ~BusyPort() { close(fd_); }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST(Serve, ABusyPortStopsTheStartUnlessPortRetriesLetItMoveOn) {
    const BusyPort busy;
    const auto port = std::to_string(busy.port());
    {
        // In a scope of its own, so that the refused server is gone before the next one starts on
        // the same port.
        Child serve({ORLIX_PROGRAM, "serve", "--port", port, "--no-browser", "--token", kToken});
        EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 1);
        // The message has to help its reader on: which address is taken, how to see whether
        // another dashboard holds it, and the option that moves to the next port.
        EXPECT_NE(serve.err_text.find("127.0.0.1:" + port), std::string::npos) << serve.err_text;
        EXPECT_NE(serve.err_text.find("`orlix list`"), std::string::npos) << serve.err_text;
        EXPECT_NE(serve.err_text.find("--port-retries"), std::string::npos) << serve.err_text;
    }
    Child serve({ORLIX_PROGRAM, "serve", "--port", port, "--port-retries", "3", "--no-browser",
                 "--token", kToken});
    const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << serve.err_text;
    // The next ports may be someone else's too: any of the three will do.
    const int moved = std::stoi(line[1].str());
    // From a busy port 40000 with 3 retries, 40001 to 40003 are right.
    EXPECT_GT(moved, busy.port());
    EXPECT_LE(moved, busy.port() + 3);
    // Only the first step is certain, since it depends on the other ports how many follow.
    EXPECT_NE(
        serve.err_text.find("Port " + port + " is busy; trying " + std::to_string(busy.port() + 1)),
        std::string::npos)
        << serve.err_text;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
}

// An IPv4 address of this machine other than loopback, or none.
std::optional<std::string> ownNetworkAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, which has to be tested before its
        // family is read. Loopback is left out, as is an interface that is down.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0 || (entry->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
            // Copies the text into a string, so the result outlasts both the buffer and the list.
            found = text;
        }
    }
    // The list belongs to the caller of getifaddrs and is freed once, after the loop, whichever
    // way that ended.
    freeifaddrs(list);
    return found;
}

// Tries a bind to ::1 instead of only making a socket: a system can know IPv6 and still have no
// such address. The zeroed port asks for a free one.
bool hasIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // After a failed socket call this closes -1, which only sets errno.
    close(fd);
    return bound;
}

// The link and the "Listening on" line name the address; off loopback, standard error warns
// that the token crosses the network in the clear. Traffic goes to this machine only: the
// address off loopback is the machine's own (a wildcard when it has none, which listens on
// loopback too).
TEST(Serve, ServesOnTheGivenAddressAndWarnsOffLoopbackWithoutTls) {
    const auto own = ownNetworkAddress();
    struct Row {
        std::string address;
        std::string listening;  // as the log line writes it
        std::string linkHost;
        std::string connectTo;  // an IPv4 address to send a request to; empty: none
        bool warns;
    };
    std::vector<Row> rows{{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
                          own ? Row{*own, *own, *own, *own, true}
                              : Row{"0.0.0.0", "0.0.0.0", "127.0.0.1", "127.0.0.1", true}};
    // Added only where ::1 can be bound, as a machine without IPv6 would fail for a reason of its
    // own.
    if (hasIpv6Loopback()) {
        rows.push_back({"::1", "[::1]", "[::1]", "", false});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.address);
        Child serve({ORLIX_PROGRAM, "serve", "--ip", row.address, "--port", "0", "--no-browser",
                     "--token", kToken});
        std::string host = row.linkHost;
        // Puts a backslash before each character that a regex would read as syntax: [::1] becomes
        // \[::1\]. Going on at at + 2 steps over the backslash and the character, or the same one
        // would be found again without end.
        for (const char c : std::string("[].")) {
            for (auto at = host.find(c); at != std::string::npos; at = host.find(c, at + 2)) {
                host.insert(at, "\\");
            }
        }
        const auto line = serve.waitForLine(
            std::regex("dashboard: http://" + host + R"(:(\d+)/\?session=\w+&token=)" + kToken),
            std::chrono::seconds(30));
        ASSERT_FALSE(line.empty()) << serve.out_text << serve.err_text;
        const auto port = line[1].str();
        // The log has to name the port really taken, not the 0 that was asked for.
        EXPECT_NE(serve.err_text.find("Listening on " + row.listening + ":" + port),
                  std::string::npos)
            << serve.err_text;
        const bool warned = serve.err_text.find("in the clear") != std::string::npos;
        EXPECT_EQ(warned, row.warns) << serve.err_text;
        if (row.warns) {
            // The warning also has to name the two options that turn TLS on.
            EXPECT_NE(serve.err_text.find("--certfile FILE --keyfile FILE"), std::string::npos)
                << serve.err_text;
        }
        if (!row.connectTo.empty()) {
            // The page by the link's own name.
            orlix::testing::RawConnection page;
            ASSERT_TRUE(
                page.openAndConnect(static_cast<std::uint16_t>(std::stoi(port)), row.connectTo));
            // The Host header is the one a browser would send for the printed link, so a server
            // that didn't accept its own link's name would fail here.
            page.send("GET / HTTP/1.1\r\nHost: " + row.linkHost + ":" + port + "\r\n\r\n");
            EXPECT_EQ(page.readResponseHead(), 200);
        }
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    }
}

// Two servers share one runtime folder; one is killed and one kept. That gives list a live record,
// a stale one and a false one to tell apart.
TEST(Serve, ListShowsServingInstancesOnlyAndTheirFilesArePrivate) {
    ScratchFolder runtime;
    // A runtime folder of the test's own keeps servers that the user happens to run out of the
    // result.
    const std::map<std::string, std::string> environment{{"XDG_RUNTIME_DIR", runtime.path()}};
    Child kept(
        {ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token", "kept-token-0123456789"},
        environment);
    Child killed({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token",
                  "killed-token-0123456789"},
                 environment);
    const auto keptLine = kept.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(keptLine.empty()) << kept.err_text;
    // The whole line without its "dashboard: " label is the URL, as the record should hold it.
    const std::string keptUrl = keptLine[0].str().substr(std::string("dashboard: ").size());
    ASSERT_FALSE(killed.waitForLine(dashboardLine, std::chrono::seconds(30)).empty())
        << killed.err_text;

    const auto folder = runtime / "orlix";
    const auto keptFile = folder / ("serve-" + std::to_string(kept.pid()) + ".json");
    const auto killedFile = folder / ("serve-" + std::to_string(killed.pid()) + ".json");
    // The record holds the token, so the folder is open to its owner alone (0700) and the file can
    // be read by its owner alone (0600).
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(keptFile), 0600u);
    const auto record = nlohmann::json::parse(readText(keptFile));
    EXPECT_EQ(record.at("pid"), kept.pid());
    EXPECT_EQ(record.at("port"), std::stoi(keptLine[1].str()));
    EXPECT_EQ(record.at("url"), keptUrl);
    EXPECT_EQ(record.at("token"), "kept-token-0123456789");
    EXPECT_EQ(record.at("session"), keptLine[2].str());
    EXPECT_TRUE(record.at("project").get<std::string>().find("demo") != std::string::npos)
        << record;

    // A killed server leaves its file behind, and a live process id that is not a server
    // (this test's own) may be found in one: neither is listed, and both files are removed.
    killed.signal(SIGKILL);
    // SIGKILL can't be caught, so the server has no chance to remove its file. Waiting for it also
    // matters: until its exit is collected a dead process keeps its id and would still look alive.
    ASSERT_EQ(killed.waitForExit(std::chrono::seconds(30)), 128 + SIGKILL);
    ASSERT_TRUE(std::filesystem::exists(killedFile));
    // The name carries this test's process id, which is alive, while the content is the kept
    // server's record.
    const auto impostor = folder / ("serve-" + std::to_string(getpid()) + ".json");
    { std::ofstream(impostor) << nlohmann::json(record).dump(); }
    // Gives it the mode of a real record, so that it isn't turned down for its permissions.
    std::filesystem::permissions(
        impostor, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // This call of list also does the clearing, so the two files are looked for only after it.
    EXPECT_EQ(listedPids(environment), std::vector<pid_t>{kept.pid()});
    EXPECT_FALSE(std::filesystem::exists(killedFile));
    EXPECT_FALSE(std::filesystem::exists(impostor));
    // The text form shows the whole link, token included, so that a lost one can be opened again.
    EXPECT_NE(listServers(environment).find(keptUrl), std::string::npos);

    kept.signal(SIGTERM);
    EXPECT_EQ(kept.waitForExit(std::chrono::seconds(30)), 0) << kept.err_text;
    EXPECT_FALSE(std::filesystem::exists(keptFile)) << "the file outlived an orderly stop";
    EXPECT_NE(listServers(environment).find("No dashboard server is running."), std::string::npos);
}

TEST(Serve, ALaterDashboardSessionPrintsItsLinkAndIsTheListedOne) {
    ScratchFolder runtime;
    const auto script = runtime / "second.lua";
    {
        // A second session in the same server, with a name of its own in place of a random one.
        std::ofstream(script) << "second = dashboard.internal.UiService('later')\n"
                                 "second:openDashboard()\n";
    }
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--script", script},
                {{"XDG_RUNTIME_DIR", runtime.path()}});
    // A pattern of its own, because "later" isn't made of hex digits and dashboardLine wouldn't
    // match it.
    const auto line = serve.waitForLine(
        std::regex(R"(dashboard: http://127\.0\.0\.1:\d+/\?session=later&token=\w+)"),
        std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << serve.out_text << serve.err_text;
    const auto file = runtime / "orlix" / ("serve-" + std::to_string(serve.pid()) + ".json");
    // There is one file per process, so the later session takes the first one's place in it.
    EXPECT_EQ(nlohmann::json::parse(readText(file)).at("session"), "later");
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    std::size_t hints = 0;
    // Counts the places where the text occurs; ++at moves on from the one just found. Two links
    // were printed, but the hint has to come once.
    for (std::size_t at = 0; (at = serve.out_text.find("Press Ctrl-C", at)) != std::string::npos;
         ++at) {
        ++hints;
    }
    EXPECT_EQ(hints, 1u) << serve.out_text;
}

// The same order as in the parser's tests, seen from outside: what counts here is the token in the
// printed link, after the file was read or made.
TEST(Serve, TakesTheTokenFromTheFirstSourceGiven) {
    ScratchFolder scratch;
    const auto created = scratch / "created.token";
    const auto shared = scratch / "shared.token";
    { std::ofstream(shared) << "  from-the-token-file\n"; }
    // The file has spaces before the token and a newline after it, which the expected value lacks.
    // Mode 0600 is needed for the file to be accepted at all.
    std::filesystem::permissions(
        shared, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string environmentToken;
        std::string expected;  // empty: 32 random hex digits
    };
    const std::vector<Case> cases{
        {"--token beats --token-file",
         {"--token", "given-on-the-command-line", "--token-file", shared},
         "from-the-environment",
         "given-on-the-command-line"},
        {"--token-file beats ORLIX_TOKEN",
         {"--token-file", shared},
         "from-the-environment",
         "from-the-token-file"},
        {"ORLIX_TOKEN beats a random one", {}, "from-the-environment", "from-the-environment"},
        {"a missing token file is created", {"--token-file", created}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command{ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        // An empty entry removes ORLIX_TOKEN, so that one set where the tests are started can't
        // stand in for the random token.
        Child serve(command, {{"ORLIX_TOKEN", c.environmentToken}});
        const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
        ASSERT_FALSE(line.empty()) << serve.err_text;
        if (c.expected.empty()) {
            EXPECT_TRUE(std::regex_match(line[3].str(), std::regex("[0-9a-f]{32}")));
        } else {
            EXPECT_EQ(line[3].str(), c.expected);
        }
        serve.signal(SIGTERM);
        EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
        // A created file holds the token of the link and a newline, and is private from the start
        // of its use.
        if (c.expected.empty()) {
            EXPECT_EQ(modeOf(created), 0600u);
            EXPECT_EQ(readText(created), line[3].str() + "\n");
        }
    }

    // The created file keeps the address across a restart.
    const std::string first = readText(created);
    Child again({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token-file", created});
    const auto line = again.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << again.err_text;
    EXPECT_EQ(line[3].str() + "\n", first);
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitForExit(std::chrono::seconds(30)), 0);
}

// Children that start at one moment: each is started through a shell that marks itself ready,
// then spins (rather than sleeps, so that they leave within microseconds of each other) until
// the gate opens, then becomes its command.
class StartingGate {
  public:
    // The folder has to be there before the first child is added and stay until all have passed
    // the gate.
    explicit StartingGate(const std::filesystem::path& folder) : folder_(folder) {}

    std::unique_ptr<Child> add(const std::vector<std::string>& command,
                               const std::map<std::string, std::string>& environment = {}) {
        // Numbered by how many came before: ready-0, ready-1.
        const auto ready = folder_ / ("ready-" + std::to_string(waiting_.size()));
        waiting_.push_back(ready);
        // The lone "sh" is the script's $0, $1 is the ready file and $2 the gate; shift 2 leaves
        // just the command. Passing the paths as arguments spares any quoting. exec puts the
        // command in the shell's place under the same process id, so signals and waits on the
        // Child reach the server itself.
        std::vector<std::string> gated{
            "/bin/sh",
            "-c",
            "touch \"$1\"; while [ ! -e \"$2\" ]; do :; done; shift 2; exec \"$@\"",
            "sh",
            ready.string(),
            gate().string()};
        gated.insert(gated.end(), command.begin(), command.end());
        return std::make_unique<Child>(gated, environment);
    }

    // Opens the gate once every child waits at it; false when one was not there in time.
    bool open(std::chrono::seconds timeout) {
        // One deadline for all children together, not one for each.
        const auto deadline = Clock::now() + timeout;
        for (const auto& ready : waiting_) {
            while (!std::filesystem::exists(ready)) {
                if (Clock::now() >= deadline) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        // Making the empty file is the signal. The braces matter: with parentheses this would
        // declare a function named gate and create nothing.
        std::ofstream{gate()};
        return true;
    }

  private:
    std::filesystem::path gate() const { return folder_ / "gate"; }

    std::filesystem::path folder_;
    std::vector<std::filesystem::path> waiting_;
};

// A server that reads the file while another one is creating it must read all of it: a lost
// race shows in some rounds only, so there are several.
TEST(Serve, ServersStartedTogetherOnANewTokenFileShareOneToken) {
    // Each round has a new folder, since the race is only there while the token file doesn't exist
    // yet.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchFolder scratch;
        const auto file = scratch / "shared.token";
        StartingGate gate(scratch.path());
        std::vector<std::unique_ptr<Child>> servers;
        for (int i = 0; i < 2; ++i) {
            // Both get the same path, so one creates the file and the other has to take over what
            // it finds.
            servers.push_back(gate.add(
                {ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token-file", file}));
        }
        // ASSERT, since without the gate both shells would spin and the waits below could only
        // time out.
        ASSERT_TRUE(gate.open(std::chrono::seconds(30)));
        std::vector<std::string> tokens;
        for (auto& server : servers) {
            const auto line = server->waitForLine(dashboardLine, std::chrono::seconds(30));
            ASSERT_FALSE(line.empty()) << server->err_text;
            tokens.push_back(line[3].str());
        }
        EXPECT_EQ(tokens[0], tokens[1]);
        // Equal tokens aren't enough: the file has to hold that token too, or a later start would
        // change the link.
        EXPECT_EQ(readText(file), tokens[0] + "\n");
        EXPECT_EQ(modeOf(file), 0600u);
        for (auto& server : servers) {
            server->signal(SIGTERM);
            EXPECT_EQ(server->waitForExit(std::chrono::seconds(30)), 0) << server->err_text;
        }
        // Only the token file and the gate's own files: no temporary file left beside it.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator(scratch.path())) {
            ++entries;
        }
        // The token file, the gate and one ready file for each of the 2 servers: 4 entries.
        EXPECT_EQ(entries, 1u + 1u + servers.size());
    }
}

// Each file is refused for one reason of its own, and the message has to give that reason. The
// server must exit rather than fall back to a random token, which would leave the user's file
// unused without notice.
TEST(Serve, RefusesATokenFileOthersCanReadOrThatHoldsNoToken) {
    ScratchFolder scratch;
    const auto readable = scratch / "readable.token";
    const auto empty = scratch / "empty.token";
    const auto dangling = scratch / "dangling.token";
    const auto missing = scratch / "missing.token";
    {
        // The streams close with this scope, so the text is written before the modes are set and
        // the servers start.
        std::ofstream(readable) << "secret\n";
        std::ofstream(empty) << "\n";
    }
    // The link leads to a name that doesn't exist. A missing token file is normally created, so
    // this checks that it isn't done through a link.
    std::filesystem::create_symlink(missing, dangling);
    // Mode 0644: owner reads and writes, everybody else reads.
    std::filesystem::permissions(
        readable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    // Private, so that holding only a newline is all that is wrong with it.
    std::filesystem::permissions(
        empty, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::vector<std::pair<std::filesystem::path, std::string>> cases{
        {readable, "other users"},
        {empty, "holds no token"},
        {scratch.path(), "regular file"},
        {dangling, "is a symbolic link to a missing file"}};
    for (const auto& [file, reason] : cases) {
        SCOPED_TRACE(file.string());
        Child serve({ORLIX_PROGRAM, "serve", "--no-browser", "--token-file", file});
        EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 1);
        EXPECT_NE(serve.err_text.find(reason), std::string::npos) << serve.err_text;
        // The refused file's content must not turn up in the message.
        EXPECT_EQ(serve.err_text.find("secret"), std::string::npos) << serve.err_text;
    }
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a file was created through the link";
}

// Writes `text` to `file` with mode 0600, as a token file or a running-servers file must be.
void writePrivate(const std::filesystem::path& file, const std::string& text) {
    { std::ofstream(file) << text; }
    // A new file's mode depends on the umask and is often 0644, so it is set outright.
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Runs `orlix serve` or `orlix list` (`command`, the program's name left out) to its exit if it
// refuses, or, for serve, until its link shows; its exit code (-1: still serving, then stopped
// with SIGTERM), its link's token and standard error.
struct Outcome {
    // -1 marks a server that got as far as its link. Such an outcome has a token, while a refusal
    // has an exit code and an empty token.
    int exitCode = -1;
    std::string token;
    std::string err;
};
Outcome runUntilServingOrRefused(const std::vector<std::string>& command,
                                 const std::map<std::string, std::string>& environment) {
    std::vector<std::string> arguments{ORLIX_PROGRAM};
    arguments.insert(arguments.end(), command.begin(), command.end());
    Child child(arguments, environment);
    Outcome outcome;
    const std::regex linkOrNothing(R"(dashboard: \S+token=(\S+))");
    // A server that refuses closes its pipes, which ends this wait early with no line, and its
    // exit code is then collected below. list prints no such line and goes straight there.
    if (command[0] == "serve") {
        if (const auto line = child.waitForLine(linkOrNothing, std::chrono::seconds(30));
            !line.empty()) {
            // Copied before the stop, since the match ends with this block.
            outcome.token = line[1].str();
            child.signal(SIGTERM);
            EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 0) << child.err_text;
            outcome.err = child.err_text;
            return outcome;
        }
    }
    outcome.exitCode = child.waitForExit(std::chrono::seconds(30));
    outcome.err = child.err_text;
    return outcome;
}

// A short token is found by trying them all, whatever it came from.
TEST(Serve, RefusesATokenOfFewerThan16CharactersFromEverySource) {
    ScratchFolder scratch;
    // Ten digits and five letters; with the "f" added it is exactly 16, the shortest token
    // accepted. So the limit is checked from both sides for each source.
    const std::string fifteen = "0123456789abcde";
    struct Row {
        std::string source;  // as the message names it
        std::string token;
        bool accepted;
    };
    const std::vector<Row> rows{
        {"--token", fifteen, false},
        {"--token", fifteen + "f", true},
        // Characters, not bytes: nine of two bytes each.
        {"--token", "ééééééééé", false},
        {"the token file", fifteen, false},
        {"the token file", fifteen + "f", true},
        {"ORLIX_TOKEN", fifteen, false},
        {"ORLIX_TOKEN", fifteen + "f", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source + " " + row.token);
        std::vector<std::string> command{"serve", "--port", "0", "--no-browser"};
        // Unset by default, so that only the source under test gives a token; the last branch puts
        // a value in.
        std::map<std::string, std::string> environment{{"ORLIX_TOKEN", ""}};
        std::string source = row.source;
        if (row.source == "--token") {
            command.insert(command.end(), {"--token", row.token});
        } else if (row.source == "the token file") {
            const auto file = scratch / "given.token";
            // The newline isn't part of the token: with 15 characters and a newline the file is
            // still refused as 15. Each row writes the same file anew.
            writePrivate(file, row.token + "\n");
            command.insert(command.end(), {"--token-file", file});
            // For a file the message names its path as well.
            source += " " + file.string();
        } else {
            environment["ORLIX_TOKEN"] = row.token;
        }
        const auto outcome = runUntilServingOrRefused(command, environment);
        if (row.accepted) {
            EXPECT_EQ(outcome.token, row.token) << outcome.err;
            continue;
        }
        // A token that is too short counts as a usage error, so 2 and not 1.
        EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
        const auto length = row.token == fifteen ? "15" : "9";
        EXPECT_NE(outcome.err.find("the token from " + source + " is " + length +
                                   " characters; at least 16 are needed"),
                  std::string::npos)
            << outcome.err;
    }
}

// Somebody else: nobody, whose id needs no user to be created.
constexpr uid_t kAnotherUser = 65534;

// lchown gives away a link itself and not what it leads to. ASSERT in a helper returns from the
// helper only: the test that called it goes on, marked as failed.
void giveToAnotherUser(const std::filesystem::path& path) {
    ASSERT_EQ(lchown(path.c_str(), kAnotherUser, kAnotherUser), 0) << path;
}

// Only root can give a file to another user.
bool canGiveFilesAway() {
    return geteuid() == 0;
}

const char* const kNeedsRoot =
    "needs root, to give files to another user (uid 65534): run it as root to check that "
    "another user's files are refused";

// Another user's file or link would let that user choose the token, or read it: each is
// refused on the descriptor opened, directly or through a link, for the token file and the
// runtime folder alike. This user's own link is followed.
TEST(Serve, RefusesTheFilesFoldersAndLinksOfAnotherUser) {
    if (!canGiveFilesAway()) {
        GTEST_SKIP() << kNeedsRoot;
    }
    // Every file below is private, so that the owner is the one thing that differs between what is
    // refused and what is followed.
    ScratchFolder scratch;
    const std::string ownToken = "own-token-0123456789";
    const auto own = scratch / "own.token";
    writePrivate(own, ownToken + "\n");
    const auto theirs = scratch / "theirs.token";
    writePrivate(theirs, "chosen-by-another-user\n");
    giveToAnotherUser(theirs);
    const auto theirLink = scratch / "their-link.token";
    // The target is this user's own good token file. Refusing it through this link shows that the
    // link is judged and not just the file behind it.
    std::filesystem::create_symlink(own, theirLink);
    giveToAnotherUser(theirLink);
    const auto ownLink = scratch / "own-link.token";
    std::filesystem::create_symlink(own, ownLink);

    // Here the foreign part is the orlix folder inside the runtime folder, while the runtime
    // folder itself is this user's.
    const auto theirRuntime = scratch / "their-runtime";
    std::filesystem::create_directories(theirRuntime / "orlix");
    // Mode 0700, as serve wants it, so its permissions are no ground for refusal.
    std::filesystem::permissions(theirRuntime / "orlix", std::filesystem::perms::owner_all);
    giveToAnotherUser(theirRuntime / "orlix");
    const auto ownRuntime = scratch / "own-runtime";
    std::filesystem::create_directory(ownRuntime);
    const auto runtimeThroughTheirLink = scratch / "runtime-link";
    // Here the folder is this user's and only the way to it is another's.
    std::filesystem::create_symlink(ownRuntime, runtimeThroughTheirLink);
    giveToAnotherUser(runtimeThroughTheirLink);

    const std::string ownRuntimeFolder = (scratch / "runtime").string();
    struct Row {
        const char* name;
        std::vector<std::string> command;
        std::string runtime;  // XDG_RUNTIME_DIR
        std::string refusal;  // empty: serves, with the own token
    };
    const std::vector<Row> rows{
        {"a token file of another user",
         {"serve", "--token-file", theirs},
         ownRuntimeFolder,
         theirs.string() + " is owned by another user"},
        {"a token file through another user's link",
         {"serve", "--token-file", theirLink},
         ownRuntimeFolder,
         theirLink.string() + " is a symbolic link owned by another user"},
        {"a token file through this user's link",
         {"serve", "--token-file", ownLink},
         ownRuntimeFolder,
         ""},
        {"serve, a runtime folder of another user",
         {"serve", "--token", kToken},
         theirRuntime,
         "refusing the runtime folder: " + (theirRuntime / "orlix").string() +
             " is owned by another user"},
        {"list, a runtime folder of another user",
         {"list"},
         theirRuntime,
         "refusing the runtime folder: " + (theirRuntime / "orlix").string() +
             " is owned by another user"},
        {"serve, a runtime folder through another user's link",
         {"serve", "--token", kToken},
         runtimeThroughTheirLink,
         runtimeThroughTheirLink.string() + " is a symbolic link owned by another user"},
        {"list, a runtime folder through another user's link",
         {"list"},
         runtimeThroughTheirLink,
         runtimeThroughTheirLink.string() + " is a symbolic link owned by another user"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto command = row.command;
        if (command[0] == "serve") {
            // Only for serve: list has no port and no browser to set.
            command.insert(command.end(), {"--port", "0", "--no-browser"});
        }
        const auto outcome = runUntilServingOrRefused(command, {{"XDG_RUNTIME_DIR", row.runtime}});
        if (row.refusal.empty()) {
            // The own token shows that the link of this user was really followed, and that the
            // token wasn't made at random.
            EXPECT_EQ(outcome.token, ownToken) << outcome.err;
            continue;
        }
        // Exit code 1: the command line is right, and it is the file or folder found there that is
        // refused.
        EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
        EXPECT_NE(outcome.err.find(row.refusal), std::string::npos) << outcome.err;
        // The other user's token isn't repeated in the message.
        EXPECT_EQ(outcome.err.find("chosen-by-another-user"), std::string::npos);
    }
    // The runtime folder behind the foreign link has to stay empty, as a folder made in it would
    // mean the link was followed before it was judged.
    EXPECT_FALSE(std::filesystem::exists(ownRuntime / "orlix"))
        << "a folder was made through another user's link";
}

// A server whose runtime folder is `runtime`, serving until the test ends.
std::unique_ptr<Child> startServer(const std::filesystem::path& runtime) {
    // Held by pointer, since a copy of a Child would kill the same process and close the same
    // pipes a second time.
    auto serve =
        std::make_unique<Child>(std::vector<std::string>{ORLIX_PROGRAM, "serve", "--port", "0",
                                                         "--no-browser", "--token", kToken},
                                std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", runtime}});
    // EXPECT and not ASSERT, which can be used only in functions that return nothing.
    EXPECT_FALSE(serve->waitForLine(dashboardLine, std::chrono::seconds(30)).empty())
        << serve->err_text;
    return serve;
}

std::filesystem::path serverFile(const std::filesystem::path& runtime, pid_t pid) {
    return runtime / "orlix" / ("serve-" + std::to_string(pid) + ".json");
}

// Root may plant a file in this user's folder that names a live server (one of another
// folder): it is another user's, and list neither shows nor removes it.
TEST(Serve, ListIgnoresAFileOfAnotherUser) {
    if (!canGiveFilesAway()) {
        GTEST_SKIP() << kNeedsRoot;
    }
    ScratchFolder scratch;
    // Two runtime folders, so that the second server is live but has no record of its own in the
    // first.
    const auto mine = scratch / "mine";
    const auto elsewhere = scratch / "elsewhere";
    const auto listed = startServer(mine);
    const auto other = startServer(elsewhere);
    // The name fits a live server and the content is its true record. Only the file's owner tells
    // it from one that should be listed.
    const auto planted = serverFile(mine, other->pid());
    writePrivate(planted, readText(serverFile(elsewhere, other->pid())));
    giveToAnotherUser(planted);
    EXPECT_EQ(listedPids({{"XDG_RUNTIME_DIR", mine}}), std::vector<pid_t>{listed->pid()});
    // Stale files of this user are removed by list, so one that is merely ignored has to be still
    // there.
    EXPECT_TRUE(std::filesystem::exists(planted));
    for (Child* serve : {listed.get(), other.get()}) {
        serve->signal(SIGTERM);
        EXPECT_EQ(serve->waitForExit(std::chrono::seconds(30)), 0) << serve->err_text;
    }
}

// Whether `text` holds a byte that a terminal takes as control (C0, DEL, C1 in UTF-8).
bool holdsControlCharacters(const std::string& text, bool newlinesToo) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        // C1 controls are U+0080 to U+009F, in UTF-8 the byte C2 followed by 80 to 9F. The length
        // is tested before the second byte is read. Other letters of two bytes, as é (C3 A9),
        // aren't taken for controls.
        const bool c1 = c == 0xC2 && at + 1 < text.size() &&
                        static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[at + 1]) <= 0x9F;
        // Bytes under 0x20 are controls; the newline is let through unless newlinesToo is set,
        // since it ends the lines of a listing.
        if ((c < 0x20 && (newlinesToo || c != '\n')) || c == 0x7F || c1) {
            return true;
        }
    }
    return false;
}

// One name per server (serve-0123.json is not serve-123.json), and what a file holds reaches
// the terminal with its control characters escaped, in text and in JSON (valid, the same
// values).
TEST(Serve, ListNamesEachServerOnceAndPrintsNoControlCharacters) {
    ScratchFolder runtime;
    const auto serve = startServer(runtime.path());
    const auto file = serverFile(runtime.path(), serve->pid());
    // Taken from the live server's own file, so that pid and port stay true and only the fields
    // changed here differ.
    auto record = nlohmann::json::parse(readText(file));
    // The same number with a zero before it, and the same content: read as a number it would be
    // the same server a second time.
    writePrivate(runtime / "orlix" / ("serve-0" + std::to_string(serve->pid()) + ".json"),
                 record.dump());
    // ESC ] 0 sets a terminal's title, ESC [ 2 J clears its screen, then come DEL and the
    // one-character form of ESC [. The literal is split because a hex escape takes all hex digits
    // after it, and "31" would be read into \x9b.
    const std::string project =
        "demo\x1b]0;title\x07\x1b[2J\x7f\xc2\x9b"
        "31m";
    record["project"] = project;
    writePrivate(file, record.dump());

    const std::map<std::string, std::string> environment{{"XDG_RUNTIME_DIR", runtime.path()}};
    const std::string text = listServers(environment);
    EXPECT_FALSE(holdsControlCharacters(text, false)) << text;
    EXPECT_NE(text.find("project demo\\x1b]0;title\\x07\\x1b[2J\\x7f\\u009b31m)"),
              std::string::npos)
        << text;
    std::size_t lines = 0;
    // Each listed server has one "(pid ", so this counts servers and not lines of text.
    for (std::size_t at = 0; (at = text.find("(pid ", at)) != std::string::npos; ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << text;

    const std::string json = listServers(environment, {"--json"});
    EXPECT_FALSE(holdsControlCharacters(json, false)) << json;
    const auto servers = nlohmann::json::parse(json);
    ASSERT_EQ(servers.size(), 1u) << json;
    // JSON's own escapes turn back into the controls when parsed, so nothing of the value is lost.
    EXPECT_EQ(servers[0].at("project"), project);
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->waitForExit(std::chrono::seconds(30)), 0) << serve->err_text;
}

// A shell script for $BROWSER that writes what `command` prints to `output`, whole (through a
// temporary file and a rename), so that a reader never sees part of it.
void writeBrowserScript(const std::filesystem::path& script, const std::string& command,
                        const std::filesystem::path& output) {
    {
        // The stream closes with this scope. A script still open for writing could not be run on
        // Linux.
        std::ofstream(script) << "#!/bin/sh\n"
                              << command << " > '" << output.string() << ".part'\n"
                              << "mv '" << output.string() << ".part' '" << output.string()
                              << "'\n";
    }
    // Mode 0700: it has to be executable to serve as a browser.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The text of `file` once it exists; empty at the deadline.
std::string waitForFile(const std::filesystem::path& file, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Being there is enough, since the script renames its output into place when it is complete.
    // At the deadline readText of the missing file gives the empty text.
    while (!std::filesystem::exists(file) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return readText(file);
}

// Other users can commonly see a process's arguments in the process list, so the token must not be
// among them. The browser gets the path of a private page instead, and the page holds the link.
TEST(Serve, StartsTheBrowserOnAPrivateRedirectPageRatherThanTheLink) {
    ScratchFolder scratch;
    const auto arguments = scratch / "browser-arguments";
    const auto browser = scratch / "browser";
    // Writes down what it was started with, in place of opening it.
    writeBrowserScript(browser, "echo \"$@\"", arguments);
    // Without --no-browser, so that $BROWSER is run. The token begins with a text that is easy to
    // search for.
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--token", "t0ken-0123456789abc"},
                {{"XDG_RUNTIME_DIR", scratch.path()}, {"BROWSER", browser}});
    ASSERT_FALSE(serve.waitForLine(dashboardLine, std::chrono::seconds(30)).empty())
        << serve.out_text << serve.err_text;
    const std::string given = waitForFile(arguments, std::chrono::seconds(30));
    EXPECT_EQ(given.find("t0ken"), std::string::npos) << "the token is on a command line";
    ASSERT_EQ(given.rfind("file:///", 0), 0u) << given;
    const std::filesystem::path page = given.substr(7, given.find_last_not_of('\n') - 6);
    EXPECT_EQ(modeOf(page), 0600u);
    EXPECT_NE(readText(page).find("session="), std::string::npos);
    // Inside HTML the link's '&' is written as &amp;.
    EXPECT_NE(readText(page).find("&amp;token=t0ken"), std::string::npos);

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    EXPECT_FALSE(std::filesystem::exists(page)) << "the redirect page outlived the server";
}

// Ignores `number` in this process (and so in children started meanwhile) for its life.
class IgnoredSignal {
  public:
    // A signal that is ignored stays ignored across exec, while one with a handler goes back to
    // its default. So SIG_IGN is what a child inherits.
    explicit IgnoredSignal(int number) : number_(number) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(number_, &ignore, &previous_);
    }
    // Puts back what was set before, which need not have been the default.
    ~IgnoredSignal() { sigaction(number_, &previous_, nullptr); }

  private:
    int number_;
    struct sigaction previous_ {};
};

// Serve blocks SIGINT and SIGTERM to wait for its stop; the browser it starts must keep neither
// that mask nor a signal ignored where serve was started (here SIGHUP, as nohup does), or the
// user could not stop it as any other program.
TEST(Serve, StartsTheBrowserWithNoSignalBlockedOrIgnored) {
    ScratchFolder scratch;
    const auto report = scratch / "browser-signals";
    std::unique_ptr<Child> serve;
    {
        // The scope is just long enough for the start: the child has inherited the ignored SIGHUP
        // by then, and this process handles it as before.
        const IgnoredSignal nohup(SIGHUP);
        serve = std::make_unique<Child>(
            std::vector<std::string>{ORLIX_PROGRAM, "serve", "--port", "0", "--token", kToken},
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", scratch.path()},
                                               {"BROWSER", SIGNAL_PROBE},
                                               {"SIGNAL_PROBE_OUTPUT", report}});
    }
    ASSERT_FALSE(serve->waitForLine(dashboardLine, std::chrono::seconds(30)).empty())
        << serve->out_text << serve->err_text;
    // The probe stands in for the browser and reports on itself. Empty lists show that both the
    // inherited mask and the ignored signal were undone before it was started.
    EXPECT_EQ(waitForFile(report, std::chrono::seconds(30)), "blocked:\nignored:\n");
    serve->signal(SIGTERM);
    EXPECT_EQ(serve->waitForExit(std::chrono::seconds(30)), 0) << serve->err_text;
}

TEST(Serve, SaysSoWhenNoBrowserCouldBeStarted) {
    // With no $BROWSER and no display of either kind there is nothing to start a browser with. The
    // server has to go on all the same.
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0"},
                {{"BROWSER", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    // The note follows the link on the same line, after two spaces, so dashboardLine wouldn't
    // match it.
    const auto line = serve.waitForLine(
        std::regex(
            R"(dashboard: (http://127\.0\.0\.1:\d+/\?session=\w+&token=\w+)  \(no browser could be started here: open this link in one\))"),
        std::chrono::seconds(30));
    EXPECT_FALSE(line.empty()) << serve.out_text;
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
}

// A script for `orlix run` that says when the module's shutdown function ran, so that a test
// sees the host's orderly end; `body` follows.
std::string runScript(const std::string& body) {
    // The definition comes before the body, so that it is in place wherever the body exits. Its
    // print is the sign the test looks for.
    return "host.define('dashboard.UiService.shutdown', function() print('shutdown ran') end)\n" +
           body;
}

// os.exit in a host script ends `orlix run` as the script's end does (the module's shutdown
// function runs, no thread is left to the C library's exit), then with the code it was given;
// wherever it was called, nothing after it runs and it is no script error.
TEST(Run, OsExitEndsTheHostInOrderWithItsCode) {
    ScratchFolder scratch;
    struct Row {
        const char* name;
        std::string body;
        int code;
    };
    // The first five rows cover Lua's forms of the argument: a number is the code itself, true or
    // nothing is 0, false is 1. The others call os.exit from inside host and module calls. In the
    // last one pcall stands around it and must not turn the exit into an ordinary error: the
    // script may not get past host.pump(0).
    const std::vector<Row> rows{
        {"top level, 0", "print('bye')\nos.exit(0)\nprint('not reached')\n", 0},
        {"top level, 3", "print('bye')\nos.exit(3)\nprint('not reached')\n", 3},
        {"true", "print('bye')\nos.exit(true)\nprint('not reached')\n", 0},
        {"false", "print('bye')\nos.exit(false)\nprint('not reached')\n", 1},
        {"no argument", "print('bye')\nos.exit()\nprint('not reached')\n", 0},
        {"a host function the module calls",
         "host.define('dashboard.UiService.internalOpenDashboard', function()\n"
         "  print('bye') os.exit(3) print('not reached')\n"
         "end)\n"
         "dashboard.internal.UiService('s'):openDashboard()\n"
         "print('not reached')\n",
         3},
        {"a bus handler",
         "local ui = dashboard.internal.UiService('s')\n"
         "connector.subscribe('/DashboardUiService/FrontEndResponse', function()\n"
         "  print('bye') os.exit(3) print('not reached')\n"
         "end)\n"
         "connector.publish('/DashboardUiService/FrontEndEvent', '{\"messageId\":1,"
         "\"session\":\"s\",\"serviceClass\":\"UiService\",\"REST\":true,"
         "\"serviceCall\":\"getAnalysisOptions\",\"servicePayload\":{}}')\n"
         "host.waitFor(function() return false end, 30)\n"
         "print('not reached')\n",
         3},
        {"a waitFor condition, caught by pcall",
         "print(pcall(host.waitFor, function() print('bye') os.exit(3) end, 1))\n"
         "host.pump(0)\n"
         "print('not reached')\n",
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto script = scratch / "exit.lua";
        { std::ofstream(script) << runScript(row.body); }
        Child run({ORLIX_PROGRAM, "run", script});
        EXPECT_EQ(run.waitForExit(std::chrono::seconds(30)), row.code) << run.err_text;
        // "bye" shows that the script got as far as os.exit, without which the next check would
        // prove nothing.
        EXPECT_NE(run.out_text.find("bye\n"), std::string::npos) << run.out_text;
        EXPECT_EQ(run.out_text.find("not reached"), std::string::npos) << run.out_text;
        EXPECT_NE(run.out_text.find("shutdown ran"), std::string::npos) << run.out_text;
        // main puts "orlix:" before the message of an exception, so its absence shows that the
        // exit wasn't reported as an error.
        EXPECT_EQ(run.err_text.find("orlix:"), std::string::npos) << run.err_text;
        // The C++ runtime's message when it ends a program, for instance for a thread that was
        // never joined, has this word in it.
        EXPECT_EQ(run.err_text.find("terminate"), std::string::npos) << run.err_text;
    }
}

// os.exit in a script under `orlix serve`, with a page open: the stop that SIGTERM runs (the
// page gets "going away", the module's shutdown function runs, the running-servers file and the
// redirect page are removed), then the exit with the script's code. The page announces itself
// with a request, which the script hears on the bus.
TEST(Serve, OsExitInAScriptStopsServingInOrderWithItsCode) {
    struct Row {
        const char* name;
        std::string script;
        int code;
    };
    // Each script says when it listens, so that the page's request cannot come before.
    const std::string pageHeard =
        "local page = false\n"
        "connector.subscribe('/DashboardUiService/FrontEndEvent', function() page = true end)\n"
        "print('listening')\n";
    const std::vector<Row> rows{
        {"top level, once the page is there",
         pageHeard + "host.waitFor(function() return page end, 30)\nos.exit(0)\n", 0},
        {"a bus handler",
         "connector.subscribe('/DashboardUiService/FrontEndEvent', function() os.exit(3) end)\n"
         "print('listening')\n",
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, as it has to be empty at the end.
        ScratchFolder runtime;
        const auto script = runtime / "exit.lua";
        { std::ofstream(script) << row.script; }
        // /bin/true does nothing and succeeds: serve makes its redirect page, but no real browser
        // connects.
        Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--token", kToken, "--script", script},
                    {{"XDG_RUNTIME_DIR", runtime.path()}, {"BROWSER", "/bin/true"}});
        const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
        ASSERT_FALSE(line.empty()) << serve.out_text << serve.err_text;
        const auto folder = runtime / "orlix";
        // Shows that the file was there at all, without which finding the folder empty at the end
        // would mean little.
        ASSERT_TRUE(
            std::filesystem::exists(folder / ("serve-" + std::to_string(serve.pid()) + ".json")));
        ASSERT_FALSE(serve.waitForLine(std::regex("^listening$"), std::chrono::seconds(30)).empty())
            << serve.out_text << serve.err_text;

        orlix::testing::WsTestClient page;
        // 101 is the HTTP status for the switch to WebSocket.
        ASSERT_EQ(page.open(static_cast<std::uint16_t>(std::stoi(line[1].str()))), 101);
        // The page has to join with the token before it publishes, as a browser's page does.
        ASSERT_TRUE(page.join(kToken));
        // Both scripts listen on this channel, so this request is what sets off the exit.
        page.publish("/DashboardUiService/FrontEndEvent",
                     {{"messageId", 1},
                      {"session", line[2].str()},
                      {"serviceClass", "UiService"},
                      {"REST", true},
                      {"serviceCall", "getAnalysisOptions"},
                      {"servicePayload", nlohmann::json::object()}});
        int closeCode = 0;
        EXPECT_TRUE(page.waitClosed(std::chrono::seconds(30), &closeCode));
        // 1001 is WebSocket's "going away". It shows that the server said goodbye to the page and
        // the connection wasn't just cut when the process ended.
        EXPECT_EQ(closeCode, 1001);

        // The script's code has to come through the whole stop unchanged.
        EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), row.code) << serve.err_text;
        EXPECT_NE(serve.out_text.find("dashboard: session " + line[2].str() + " closed"),
                  std::string::npos)
            << "the shutdown function did not run; stdout:\n"
            << serve.out_text;
        // Covers the running-servers file and the redirect page at once.
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << "files left in the runtime folder";
        EXPECT_EQ(serve.err_text.find("terminate"), std::string::npos) << serve.err_text;
    }
}

}  // namespace

// With --log-format json standard error is one JSON object a line, the program's own lines
// too, and a message's control characters stay inside its string.
TEST(Serve, TheJsonLogIsOneObjectALine) {
    ScratchFolder scratch;
    const auto script = scratch / "log.lua";
    {
        std::ofstream(script)
            << "answered = connector.subscribe('/DashboardUiService/FrontEndResponse', "
               "function() print('logged') end)\n"
               "connector.publish('/DashboardUiService/FrontEndEvent', '{\"messageId\":1,"
               "\"session\":\"' .. session .. '\",\"serviceClass\":\"UiService\",\"REST\":true,"
               "\"serviceCall\":\"logFrontEndMessage\",\"servicePayload\":{\"classOrDomain\":"
               "\"page.test\",\"logLevel\":\"WARN\",\"message\":\"forged\\\\n2026 INFO "
               "[x] \\\\u0001line\"}}')\n";
    }
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--log-format", "json",
                 "--script", script});
    ASSERT_FALSE(serve.waitForLine(dashboardLine, std::chrono::seconds(30)).empty())
        << serve.err_text;
    // The script prints this when the bus answers its request, so the message has been handed over
    // before the server is stopped.
    ASSERT_FALSE(serve.waitForLine(std::regex("logged"), std::chrono::seconds(30)).empty())
        << serve.err_text;
    serve.signal(SIGTERM);
    ASSERT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;

    // Split after the exit, when the lines about the stop have been read too.
    std::istringstream lines(serve.err_text);
    std::size_t records = 0;
    bool sawForged = false;
    bool sawStopping = false;
    for (std::string line; std::getline(lines, line);) {
        ++records;
        // With false as the last argument a parse error gives a discarded value and no exception,
        // and that isn't an object, so the next check reports the line.
        const auto record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        for (const char* key : {"time", "level", "component", "message"}) {
            EXPECT_TRUE(record.contains(key)) << key << " in " << line;
        }
        // The page's own name for its source comes out as the component.
        if (record.value("component", "") == "page.test") {
            sawForged = true;
            // The controls are back after parsing, so they were escaped in the line and not
            // dropped. The escape \x01 ends at the "l", which is no hex digit.
            EXPECT_EQ(record["message"], "forged\n2026 INFO [x] \x01line");
            EXPECT_EQ(record["level"], "WARN");
        }
        // Once seen it stays true, whatever lines follow.
        sawStopping = sawStopping || record.value("message", "") == "stopping";
    }
    EXPECT_TRUE(sawForged) << serve.err_text;
    EXPECT_TRUE(sawStopping) << serve.err_text;
    // The page's message, the one about stopping and at least one more, so that a nearly empty log
    // doesn't pass.
    EXPECT_GE(records, 3u);
}
