// The command line, its settings' sources (command line, environment, config file, defaults)
// and what is made from its description (help, config file, completion, manual).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "CommandLine.hpp"
#include "ConfigFile.hpp"
#include "ScratchFolder.hpp"
#include "ServeSettings.hpp"
#include "SettingSources.hpp"

namespace orlix::program {
namespace {

using Variables = std::map<std::string, std::string>;

// Replaces the process's environment with a map that the returned function owns, so that a test
// neither reads nor changes real variables. A name not in the map gives nullopt; one mapped to
// empty text is still handed to the parser as empty.
Environment environmentOf(Variables variables) {
    return
        [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
            const auto it = variables.find(name);
            return it == variables.end() ? std::nullopt : std::optional(it->second);
        };
}

// Runs the real parser on arguments without the program's name, as main passes them. emplace
// leaves a HOME that a test gave itself as it is.
CommandLine parse(std::vector<std::string> arguments, Variables variables = {}) {
    // No default config file of the machine's user may take part.
    variables.emplace("HOME", "/nonexistent");
    return parseCommandLine(arguments, environmentOf(std::move(variables)));
}

// The default mode is 0600 because a config file that holds a token is refused when others can
// read it. An existing file is emptied and rewritten.
std::filesystem::path writeFile(const std::filesystem::path& file, const std::string& text,
                                std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write) {
    // The temporary stream closes at the end of this statement, so the text is on the file before
    // its mode changes.
    std::ofstream(file) << text;
    std::filesystem::permissions(file, mode);
    return file;
}

// googletest makes a new fixture object for each test, so each starts with an empty folder of its
// own.
class CommandLineTest : public ::testing::Test {
  protected:
    // The name is the same on each call: a second config() in one test replaces the first one's
    // text, and a path kept from before then leads to the new text.
    std::filesystem::path config(const std::string& text) {
        return writeFile(folder_.path() / "config.toml", text);
    }

    test::ScratchFolder folder_;
};

TEST_F(CommandLineTest, TheCommandLineWinsOverTheEnvironmentWhichWinsOverTheFile) {
    const auto file = config(
        "port = 1111\n"
        "ip = \"0.0.0.0\"\n"
        "allow-host = [\"file.example\"]\n"
        "no-browser = true\n"
        "max-pages = 300\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Variables environment;
        std::uint16_t port;
        std::string address;
        std::vector<std::string> hosts;
        bool openBrowser;
        std::size_t maxPages;
    };
    const std::vector<Case> cases{
        {"the file over the defaults", {}, {}, 1111, "0.0.0.0", {"file.example"}, false, 300},
        {"the environment over the file",
         {},
         {{"ORLIX_PORT", "2222"},
          {"ORLIX_ALLOW_HOST", "a.example,b.example"},
          {"ORLIX_NO_BROWSER", "0"},
          {"ORLIX_MAX_PAGES", "40"}},
         2222,
         "0.0.0.0",
         {"a.example", "b.example"},
         true,
         40},
        {"the command line over both",
         {"--port", "3333", "--allow-host", "c.example", "--allow-host=d.example", "--ip", "::1",
          "--max-pages=5"},
         {{"ORLIX_PORT", "2222"}, {"ORLIX_ALLOW_HOST", "a.example"}, {"ORLIX_MAX_PAGES", "40"}},
         3333,
         "::1",
         {"c.example", "d.example"},
         false,
         5},
        {"an empty variable is unset, whatever its kind: the file's values stay",
         {},
         {{"ORLIX_PORT", ""},
          {"ORLIX_IP", ""},
          {"ORLIX_ALLOW_HOST", ""},
          {"ORLIX_NO_BROWSER", ""},
          {"ORLIX_MAX_PAGES", ""}},
         1111,
         "0.0.0.0",
         {"file.example"},
         false,
         300},
        {"a list variable of separators only is unset",
         {},
         {{"ORLIX_ALLOW_HOST", ",,"}},
         1111,
         "0.0.0.0",
         {"file.example"},
         false,
         300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"serve", "--config", file.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto line = parse(arguments, c.environment);
        ASSERT_EQ(line.command, CommandLine::Command::Serve);
        EXPECT_EQ(line.serve.port, c.port);
        EXPECT_EQ(line.serve.address, c.address);
        EXPECT_EQ(line.serve.allowedHosts, c.hosts);
        EXPECT_EQ(line.serve.openBrowser, c.openBrowser);
        EXPECT_EQ(line.serve.limits.pages, c.maxPages);
    }

    const auto defaults = parse({"serve"});
    EXPECT_EQ(defaults.serve.port, 0);
    EXPECT_EQ(defaults.serve.address, "127.0.0.1");
    EXPECT_TRUE(defaults.serve.openBrowser);
    EXPECT_FALSE(defaults.serve.limits.pages);
}

// A token and a token file compete as one setting: the first source that gives either wins and the
// other stays empty, so that serve is never left to choose between the two. tokenSource keeps the
// winner's name for messages.
TEST_F(CommandLineTest, TheTokenComesFromItsFirstSourceInOneOrder) {
    const auto file = config("token = \"from-the-config-file\"\ntoken-file = \"/config/token\"\n");
    struct Case {
        const char* name;
        std::vector<std::string> options;
        Variables environment;
        std::optional<std::string> token;
        std::optional<std::string> tokenFile;
        std::string source;
    };
    // Holds both variables, so a case that uses it also shows which of the two loses.
    const Variables both{{"ORLIX_TOKEN", "from-the-environment"},
                         {"ORLIX_TOKEN_FILE", "/environment/token"}};
    const std::vector<Case> cases{
        {"--token first",
         {"--token", "from-the-command-line", "--token-file", "/cli"},
         both,
         "from-the-command-line",
         std::nullopt,
         "--token"},
        {"then --token-file",
         {"--token-file", "/cli/token"},
         both,
         std::nullopt,
         "/cli/token",
         "--token-file"},
        {"then ORLIX_TOKEN", {}, both, "from-the-environment", std::nullopt, "ORLIX_TOKEN"},
        {"then ORLIX_TOKEN_FILE",
         {},
         {{"ORLIX_TOKEN_FILE", "/environment/token"}},
         std::nullopt,
         "/environment/token",
         "ORLIX_TOKEN_FILE"},
        {"then the file's token",
         {},
         {},
         "from-the-config-file",
         std::nullopt,
         file.string() + ":1: token:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{"serve", "--config", file.string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const auto line = parse(arguments, c.environment);
        EXPECT_EQ(line.serve.token, c.token);
        EXPECT_EQ(line.serve.tokenFile, c.tokenFile);
        EXPECT_EQ(line.serve.tokenSource, c.source);
    }

    // Replaces config.toml with a file that has no token, since a token in the same file would win
    // over token-file.
    const auto onlyFile = config("token-file = \"/config/token\"\n");
    EXPECT_EQ(parse({"serve", "--config", onlyFile.string()}).serve.tokenFile, "/config/token");
    EXPECT_FALSE(parse({"serve"}).serve.token);
    EXPECT_FALSE(parse({"serve"}).serve.tokenFile);
}

TEST_F(CommandLineTest, ATokenInAConfigFileOthersCanReadIsRefused) {
    const auto file =
        writeFile(folder_.path() / "shared.toml", "token = \"a-long-secret-token\"\n",
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_read);
    // Caught by hand rather than with EXPECT_THROW because the message has to name the file, line
    // and key and say what is wrong.
    try {
        parse({"serve", "--config", file.string()});
        FAIL() << "a token in a file the group can read was taken";
    } catch (const ConfigError& error) {
        EXPECT_NE(std::string(error.what()).find(file.string() + ":1: token:"), std::string::npos)
            << error.what();
        EXPECT_NE(std::string(error.what()).find("private to you"), std::string::npos);
    }
    // The same file without the token is fine: nothing in it is secret.
    writeFile(file, "port = 4\n");
    EXPECT_EQ(parse({"serve", "--config", file.string()}).serve.port, 4);
}

// A config file names a script to run and where the token is: another user must not be able to
// choose or change it.
TEST_F(CommandLineTest, AConfigFileOthersMayChangeOrChooseIsRefused) {
    // Mode 0620: the group can write but not read, so being writable is the only ground for
    // refusal.
    const auto writable =
        writeFile(folder_.path() / "group.toml", "port = 4\n",
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                      std::filesystem::perms::group_write);
    struct Case {
        const char* name;
        std::filesystem::path file;
        std::string expected;
    };
    std::vector<Case> cases{{"writable by the group", writable, "others may change it"}};
    // Changing a file's owner needs root, so these two cases join the table only then.
    if (geteuid() == 0) {
        // Given to an unused user id: no user needs to be created.
        const auto theirs = writeFile(folder_.path() / "theirs.toml", "port = 4\n");
        ASSERT_EQ(lchown(theirs.c_str(), 65534, 65534), 0);
        const auto link = folder_.path() / "their-link.toml";
        // The link's target belongs to this user and is private, so a refusal can only come from
        // the link's owner.
        std::filesystem::create_symlink(config("port = 5\n"), link);
        // lchown changes the link itself; chown would follow it and give away the target.
        ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", theirs, "owned by another user"});
        cases.push_back({"reached through another user's link", link, "owned by another user"});
    } else {
        // A note and not a skip, because the case of the group still runs.
        std::cout << "[  NOTE    ] not root: the cases of another user's file and link are left "
                     "out (giving a file away needs root)\n";
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse({"serve", "--config", c.file.string()});
            FAIL() << "accepted";
        } catch (const ConfigError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
        }
    }
}

TEST_F(CommandLineTest, AConfigFileErrorNamesTheFileTheLineAndTheKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // after "FILE:"
    };
    const std::vector<Case> cases{
        {"unknown key", "port = 1\nportt = 2\n", "2: portt: unknown key"},
        {"bad type", "\nport = \"8765\"\n", "2: port: needs a whole number, not a string"},
        {"bad element type", "allow-host = [\"a\", 3]\n",
         "1: allow-host: needs an array of strings, not an array"},
        {"bad value", "port = 70000\n", "1: port: needs a port number from 0 to 65535"},
        {"negative number", "max-nesting = -1\n", "1: max-nesting: needs a whole number from 1"},
        {"bad switch type", "no-browser = \"yes\"\n", "1: no-browser: needs true or false"},
        {"a table", "[serve]\nport = 1\n", "1: serve: unknown key"},
        {"not TOML", "port = [1\n", "1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = config(c.text);
        try {
            parse({"serve", "--config", file.string()});
            FAIL() << "accepted";
        } catch (const ConfigError& error) {
            // rfind with position 0 finds the text only at the very start, so this is a prefix
            // test: FILE:LINE: must come first.
            EXPECT_EQ(std::string(error.what()).rfind(file.string() + ":" + c.expected, 0), 0u)
                << error.what();
        }
    }
    // A file named with --config has to exist, unlike the default one, whose absence is passed
    // over.
    EXPECT_THROW(parse({"serve", "--config", (folder_.path() / "missing.toml").string()}),
                 ConfigError);
}

// The default is orlix/config.toml under XDG_CONFIG_HOME. ORLIX_CONFIG names another file and wins
// over it, so 4343 is read and not 4242.
TEST_F(CommandLineTest, TheDefaultConfigFileIsReadWhereItExists) {
    const auto home = folder_.path() / "xdg";
    std::filesystem::create_directories(home / "orlix");
    writeFile(home / "orlix" / "config.toml", "port = 4242\n");
    EXPECT_EQ(parse({"serve"}, {{"XDG_CONFIG_HOME", home.string()}}).serve.port, 4242);
    const auto other = writeFile(folder_.path() / "other.toml", "port = 4343\n");
    EXPECT_EQ(
        parse({"serve"}, {{"XDG_CONFIG_HOME", home.string()}, {"ORLIX_CONFIG", other.string()}})
            .serve.port,
        4343);
    // No file in the default place is no error: the port falls back to 0.
    EXPECT_EQ(
        parse({"serve"}, {{"XDG_CONFIG_HOME", (folder_.path() / "none").string()}}).serve.port, 0);
}

// The same bad value is reported by the name its user typed, --port or ORLIX_PORT. --certfile
// without a key is refused here too, so options are also checked against each other before a
// command starts.
TEST_F(CommandLineTest, BadValuesFromAnySourceAreUsageErrorsNamingTheSource) {
    struct Case {
        std::vector<std::string> arguments;
        Variables environment;
        std::string expected;
    };
    const std::vector<Case> cases{
        {{"serve", "--port", "70000"}, {}, "--port needs a port number"},
        {{"serve", "--bogus"}, {}, "--bogus"},
        {{"serve", "--max-subscriptions=lots"}, {}, "--max-subscriptions needs a whole number"},
        {{"serve", "--ip", "[127.0.0.1]"}, {}, "--ip needs an IPv4 or IPv6 address"},
        {{"serve", "--certfile", "c.pem"}, {}, "--certfile needs its key"},
        {{"serve"}, {{"ORLIX_PORT", "x"}}, "ORLIX_PORT needs a port number"},
        {{"serve"}, {{"ORLIX_NO_BROWSER", "maybe"}}, "ORLIX_NO_BROWSER needs true or false"},
        {{"serve"}, {{"ORLIX_LOG_FORMAT", "xml"}}, "ORLIX_LOG_FORMAT needs text or json"},
        {{"run"}, {}, "run needs a script"},
        {{"bogus"}, {}, "bogus"},
        {{}, {}, "no command given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            parse(c.arguments, c.environment);
            FAIL() << "accepted";
        } catch (const UsageError& error) {
            EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos)
                << error.what();
            // main prints usage() after the message, so it has to start with the usage line
            // itself.
            EXPECT_EQ(error.usage().rfind("usage: orlix", 0), 0u) << error.usage();
        }
    }
}

// The first word that is no option of run is the script, and parsing ends there: --root before it
// belongs to orlix, while --port after it reaches the script untouched, though serve has an option
// of that name.
TEST_F(CommandLineTest, RunHandsEverythingFromTheScriptOnToTheScript) {
    const auto line = parse({"run", "--root", "/r", "s.lua", "--port", "1", "x"});
    ASSERT_EQ(line.command, CommandLine::Command::Run);
    EXPECT_EQ(line.run.root, "/r");
    EXPECT_EQ(line.run.script, "s.lua");
    EXPECT_EQ(line.run.arguments, (std::vector<std::string>{"--port", "1", "x"}));
    EXPECT_TRUE(parse({"list", "--json"}).list.json);
}

TEST_F(CommandLineTest, VersionAndEachCommandsHelpArePrinted) {
    const auto version = parse({"--version"});
    EXPECT_EQ(version.command, CommandLine::Command::Print);
    // regex_match has to cover the whole text, so an extra line or a missing last newline fails.
    EXPECT_TRUE(
        std::regex_match(version.text, std::regex("orlix \\d+\\.\\d+\\.\\d+\nmodule dashboard_ui "
                                                  "\\d+\\.\\d+\\.\\d+\n")))
        << version.text;
    for (const std::string command : {"serve", "list", "run"}) {
        SCOPED_TRACE(command);
        const auto help = parse({command, "--help"});
        EXPECT_EQ(help.command, CommandLine::Command::Print);
        EXPECT_NE(help.text.find("usage: orlix " + command), std::string::npos) << help.text;
    }
    const auto serveHelp = parse({"serve", "--help"}).text;
    // The space after the name keeps an option from being found inside a longer one, as --port
    // would be in --port-retries.
    for (const auto& setting : serveSettings()) {
        EXPECT_NE(serveHelp.find(setting.optionName() + " "), std::string::npos) << setting.name;
    }
    // Help has to fit a terminal of 80 columns; the newline isn't counted, as getline drops it.
    std::istringstream lines(serveHelp);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

// The settings are changed on the command line, printed as a config file and read back. What the
// file can't carry is the token, which is given here only to show that it is left out.
TEST_F(CommandLineTest, AGeneratedConfigFileLoadsBackUnchanged) {
    const auto generated = parse({"serve", "--generate-config", "--port", "8765", "--allow-host",
                                  "x.example", "--no-browser", "--token", "not-to-be-printed",
                                  "--max-nesting", "9", "--log-format", "json"});
    ASSERT_EQ(generated.command, CommandLine::Command::Print);
    EXPECT_EQ(generated.text.find("not-to-be-printed"), std::string::npos);
    const auto file = config(generated.text);
    const auto loaded = parse({"serve", "--config", file.string()});
    EXPECT_EQ(loaded.serve.port, 8765);
    EXPECT_EQ(loaded.serve.allowedHosts, std::vector<std::string>{"x.example"});
    EXPECT_FALSE(loaded.serve.openBrowser);
    EXPECT_EQ(loaded.serve.limits.nesting, 9u);
    EXPECT_EQ(loaded.serve.logFormat, LogFormat::Json);
    // Printing the loaded settings again has to give the same text, which also covers the settings
    // not compared one by one above.
    EXPECT_EQ(parse({"serve", "--config", file.string(), "--generate-config"}).text,
              generated.text);
    // The defaults' file is a file of defaults.
    const auto defaults = config(parse({"serve", "--generate-config"}).text);
    // config() has replaced the earlier file, which is no longer needed at this point.
    EXPECT_EQ(parse({"serve", "--config", defaults.string(), "--generate-config"}).text,
              parse({"serve", "--generate-config"}).text);
}

// Every option of every command, as help lists them.
std::vector<std::string> everyOption() {
    // --version belongs to no command, so no command's help would yield it.
    std::vector<std::string> options{"--version"};
    for (const std::string command : {"serve", "list", "run"}) {
        const auto help = parse({command, "--help"}).text;
        // Takes two dashes, a letter, then letters and dashes, so it stops at a '=' or a space:
        // --port=N gives --port.
        const std::regex option("(--[a-z][a-z-]*)");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
             it != std::sregex_iterator(); ++it) {
            // Options named in a description (docs/remote.md's --ip) are options too.
            options.push_back((*it)[1]);
        }
    }
    // An option that several helps name is in the list more than once, which only repeats a
    // lookup.
    return options;
}

// Completion and manual are compared with the help texts, so an option added to the program but
// left out of either fails here without a list to keep up to date.
TEST_F(CommandLineTest, TheCompletionAndTheManualNameEveryOption) {
    const auto completion = parse({"--bash-completion"}).text;
    const auto manual = parse({"--man-page"}).text;
    EXPECT_NE(completion.find("complete -F _orlix orlix"), std::string::npos);
    EXPECT_EQ(manual.rfind(".TH ORLIX 1", 0), 0u);
    // For --port the completion has to hold --port and the manual \-\-port. The replacement is
    // taken literally, since only '$' is special in it.
    for (const auto& option : everyOption()) {
        SCOPED_TRACE(option);
        EXPECT_NE(completion.find(option), std::string::npos);
        // Roff writes each dash as \-.
        EXPECT_NE(manual.find(std::regex_replace(option, std::regex("-"), "\\-")),
                  std::string::npos);
    }
    for (const auto& setting : serveSettings()) {
        // The newline ends the name, so that ORLIX_PORT isn't found in a longer name that starts
        // with it.
        EXPECT_NE(manual.find(".B " + setting.environmentName() + "\n"), std::string::npos);
    }
    // What the build installed is what the program makes.
    EXPECT_EQ(test::readText(ORLIX_COMPLETION_FILE), completion);
    // A file that isn't there reads as empty and so fails the comparison.
    EXPECT_EQ(test::readText(ORLIX_MANUAL_FILE), manual);
}

TEST_F(CommandLineTest, TheReadmeShowsServesHelpAsItIs) {
    const auto readme = test::readText(ORLIX_README);
    const std::string start = "```\n$ orlix serve --help\n";
    const auto at = readme.find(start);
    ASSERT_NE(at, std::string::npos) << "the README has no block that starts with " << start;
    // The search begins after the opening text, which starts with the same three backticks and
    // newline and would otherwise be found again.
    const auto end = readme.find("```\n", at + start.size());
    ASSERT_NE(end, std::string::npos);
    // What lies between the fences has to equal the help to the byte, its last newline included.
    EXPECT_EQ(readme.substr(at + start.size(), end - at - start.size()),
              parse({"serve", "--help"}).text);
}

}  // namespace
}  // namespace orlix::program
