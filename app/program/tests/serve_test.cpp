// `orlix serve` as a process: it prints the dashboard line, and SIGTERM ends it in order
// (the module's shutdown function runs) with exit code 0. Every wait has a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// One child process with its standard output and error read through pipes.
class Child {
  public:
    explicit Child(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }

    ~Child() {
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
            for (std::size_t end; (end = out_text.find('\n', scanned_)) != std::string::npos;) {
                lines_.push_back(out_text.substr(scanned_, end - scanned_));
                scanned_ = end + 1;
            }
            for (const auto& line : lines_) {
                std::smatch match;
                if (std::regex_match(line, match, pattern)) {
                    matchedLine_ = line;
                    std::regex_match(matchedLine_, match, pattern);
                    return match;
                }
            }
            if (Clock::now() >= deadline || !readSome(deadline)) {
                return {};
            }
        }
    }

    // Waits for the exit, reading what remains; the exit status, or -1 at the deadline.
    int waitForExit(std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exited_ = true;
                while (readSome(Clock::now() + std::chrono::milliseconds(100))) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            readSome(Clock::now() + std::chrono::milliseconds(50));
        }
        return -1;
    }

    void signal(int number) { kill(pid_, number); }

    std::string out_text;
    std::string err_text;

  private:
    // Reads what is available on either pipe until the deadline; false when both are closed.
    bool readSome(Clock::time_point deadline) {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (poll(fds, 2, static_cast<int>(std::max<long>(0, wait.count()))) <= 0) {
            return true;
        }
        bool open = false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                open = true;
                continue;
            }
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
    std::size_t scanned_ = 0;
    std::vector<std::string> lines_;
    std::string matchedLine_;
};

const std::regex dashboardLine(
    R"(dashboard: http://127\.0\.0\.1:(\d+)/\?session=([0-9a-f]+)&token=(\S+))");

TEST(Serve, PrintsTheDashboardLineAndEndsInOrderOnSigterm) {
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser", "--token", "x"});
    const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << "no dashboard line; stdout:\n"
                               << serve.out_text << "\nstderr:\n"
                               << serve.err_text;
    EXPECT_EQ(line[3].str(), "x");
    const std::string session = line[2].str();

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    EXPECT_NE(serve.out_text.find("dashboard: session " + session + " closed"), std::string::npos)
        << "the shutdown function did not run; stdout:\n"
        << serve.out_text;
}

TEST(Serve, MakesARandomTokenAndNeverLogsIt) {
    Child serve({ORLIX_PROGRAM, "serve", "--port", "0", "--no-browser"});
    const auto line = serve.waitForLine(dashboardLine, std::chrono::seconds(30));
    ASSERT_FALSE(line.empty()) << serve.err_text;
    const std::string token = line[3].str();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
    serve.signal(SIGINT);
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 0) << serve.err_text;
    EXPECT_EQ(serve.err_text.find(token), std::string::npos) << "the token reached the log";
}

TEST(Serve, RefusesBadOptionsWithUsage) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{ORLIX_PROGRAM, "serve", "--port", "70000"},
          std::vector<std::string>{ORLIX_PROGRAM, "serve", "--bogus"},
          std::vector<std::string>{ORLIX_PROGRAM, "run"},
          std::vector<std::string>{ORLIX_PROGRAM}}) {
        SCOPED_TRACE(arguments.size() > 1 ? arguments[1] : "no command");
        Child child(arguments);
        EXPECT_EQ(child.waitForExit(std::chrono::seconds(30)), 2);
        EXPECT_NE(child.err_text.find("usage:"), std::string::npos) << child.err_text;
    }
}

TEST(Serve, AFailingStartupReportsAndExitsOne) {
    Child serve({ORLIX_PROGRAM, "serve", "--no-browser", "--project", "/no/such/project"});
    EXPECT_EQ(serve.waitForExit(std::chrono::seconds(30)), 1);
    EXPECT_NE(serve.err_text.find("/no/such/project"), std::string::npos) << serve.err_text;
}

}  // namespace
