// Feeds arbitrary bytes to the bridge's pure parts; the first byte (modulo 5) picks which:
//   0  the frame rules over a page's byte stream, cut into chunks as TCP might cut it;
//   1  the Bayeux message built for a bus publication;
//   2  the static path resolver;
//   3  the Host and Origin rules (and the refusal's texts), the channel, token and WebSocket
//      key checks;
//   4  the reader of a browser's frame: the one-pass JSON check and the message reader.
// Each checks what must hold for every input and traps (reported with the input) otherwise.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/BayeuxServer.hpp"
#include "bridge/bayeux/BayeuxMessage.hpp"
#include "bridge/bayeux/BusBridge.hpp"
#include "bridge/bayeux/JsonText.hpp"
#include "bridge/transport/AccessPolicy.hpp"
#include "bridge/transport/StaticFiles.hpp"
#include "bridge/transport/WebSocketRules.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orlix::bridge;

void check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Whether the library accepts the text as JSON; nullopt when it cannot tell, because it stops
// at a number too large for a double (valid JSON it cannot hold) before reading the rest.
std::optional<bool> libraryAccepts(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    // The library skips a leading byte order mark, which is not JSON: spliced into a frame it
    // would make the frame no JSON either, so the bridge rightly refuses it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    try {
        return !nlohmann::json::parse(text.begin(), text.end()).is_discarded();
    } catch (const nlohmann::json::out_of_range& error) {
        check(error.id == 406);
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// ---- 0: frame rules -------------------------------------------------------------------------

// Passes `input` through FrameRules the way the connection's stream does, `chunk` bytes at a
// time; returns what is released.
std::string released(std::string input, std::size_t chunk) {
    FrameRules rules;
    std::string staged;
    std::string out;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        staged += input.substr(at, chunk);
        const auto decided = rules.inspect(staged.data(), staged.size());
        check(decided <= staged.size());
        out += staged.substr(0, decided);
        staged.erase(0, decided);
        check(staged.size() <= FrameRules::kMaxUndecided);
    }
    return out;
}

// Walks the client frames of `stream` as the WebSocket library reads them: none may carry a
// 64-bit length with its top bit set or a close code of 5000 or above, up to the first frame
// the library refuses anyway.
void checkNoUncheckedViolation(const std::string& stream) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    std::size_t at = 0;
    while (stream.size() - at >= 2) {
        const unsigned length7 = bytes[at + 1] & 0x7f;
        const bool masked = (bytes[at + 1] & 0x80) != 0;
        const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
        const std::size_t header = 2 + extended + (masked ? 4 : 0);
        if (stream.size() - at < header) {
            return;
        }
        std::uint64_t length = length7;
        if (extended > 0) {
            length = 0;
            for (std::size_t i = 0; i < extended; ++i) {
                length = (length << 8) | bytes[at + 2 + i];
            }
        }
        check(!(extended == 8 && (length >> 63) != 0));
        if ((extended == 2 && length < 126) || (extended == 8 && length < 65536)) {
            return;  // not minimal: refused
        }
        const bool close = (bytes[at] & 0x0f) == 0x8;
        if (close && length >= 2 && length <= 125 && stream.size() - at >= header + 2) {
            const unsigned char* key = bytes + at + 2 + extended;
            const unsigned code = ((bytes[at + header] ^ (masked ? key[0] : 0)) << 8) |
                                  (bytes[at + header + 1] ^ (masked ? key[1] : 0));
            check(code < 5000);
            if (code == 1005) {
                return;  // reserved: refused
            }
        }
        if (length > stream.size() - at - header) {
            return;
        }
        at += header + static_cast<std::size_t>(length);
    }
}

void fuzzFrameRules(std::string_view input) {
    if (input.empty()) {
        return;
    }
    const std::size_t chunk = 1 + static_cast<unsigned char>(input[0]) % 32;
    const std::string stream(input.substr(1));
    const auto whole = released(stream, stream.size() + 1);
    // However the bytes are cut, the same bytes come out.
    check(released(stream, chunk) == whole);
    check(whole.size() + FrameRules::kMaxUndecided >= stream.size());
    checkNoUncheckedViolation(whole);
}

// ---- 1: bus frame builder --------------------------------------------------------------------

void fuzzBusMessage(std::string_view input) {
    const auto split = input.find('\n');
    const std::string channel(input.substr(0, split));
    const std::string_view bytes = split == std::string_view::npos ? "" : input.substr(split + 1);
    const auto data = std::make_shared<const connector::common::DataBuffer>(bytes);
    constexpr std::int64_t published = 1'766'710'000'123;
    const std::string message = BusBridge::makeMessage(channel, data, published);
    // Whatever the bus carried, a page gets exactly one JSON object with the message in it.
    check(message.find('\0') == std::string::npos);
    check(json::check(message) == json::Verdict::Ok);
    if (!libraryAccepts(message)) {
        return;  // a number too large for the library to hold: nothing to compare with
    }
    const auto parsed = nlohmann::json::parse(message.begin(), message.end());
    check(parsed.is_object() && parsed.contains("channel") && parsed.contains("data"));
    check(parsed["ext"]["published"] == published);
    if (bytes.empty()) {
        check(parsed["data"].is_null());
    }
    // The bytes go unchanged exactly when they are one JSON value.
    const bool spliced = message.find(bytes) != std::string::npos && !bytes.empty() &&
                         json::check(bytes) == json::Verdict::Ok;
    if (spliced) {
        check(parsed["data"] == nlohmann::json::parse(bytes.begin(), bytes.end()));
    } else if (!bytes.empty()) {
        check(parsed["data"].is_string());
    }
}

// ---- 4: browser frame reader ------------------------------------------------------------------

// The one-pass check agrees with the JSON library (which reads no further than a NUL), and the
// walks over checked text find what the library finds.
void fuzzFrameReader(std::string_view input) {
    const auto verdict = json::check(input);
    const auto accepted = libraryAccepts(input);
    check(!accepted || *accepted == (verdict == json::Verdict::Ok));
    if (verdict != json::Verdict::Ok) {
        return;
    }
    // The walks take the value itself, without the white space around it.
    const auto start = input.find_first_not_of(" \t\r\n");
    const auto text = input.substr(start, json::valueEnd(input, start) - start);
    check(input.find_first_not_of(" \t\r\n", start + text.size()) == std::string_view::npos);
    const auto depth = json::depthOf(text);
    check(json::check(text, depth) == json::Verdict::Ok);
    if (depth > 1) {
        check(json::check(text, depth - 1) == json::Verdict::TooDeep);
    }
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::out_of_range&) {
        return;  // a number too large: nothing to compare with
    }
    if (!parsed.is_array()) {
        return;
    }
    std::size_t index = 0;
    json::forEachElement(text, [&](std::string_view element) {
        check(index < parsed.size());
        const auto& expected = parsed[index++];
        check(nlohmann::json::parse(element.begin(), element.end()) == expected);
        const auto message = BayeuxMessage::read(element);
        check(message.has_value() == expected.is_object());
        if (!message) {
            return;
        }
        std::size_t members = 0;
        json::forEachMember(element, [&](std::string_view, std::string_view) { ++members; });
        if (members != expected.size()) {
            return;  // repeated keys: which one counts is the reader's rule
        }
        const auto channel = expected.find("channel");
        const bool hasChannel = channel != expected.end() && channel->is_string();
        check(message->channel.has_value() == hasChannel);
        if (hasChannel) {
            check(*message->channel == channel->get<std::string>());
        }
        const auto clientId = expected.find("clientId");
        if (clientId != expected.end() && clientId->is_string()) {
            check(message->clientId == clientId->get<std::string>());
        }
        check(message->data.has_value() == expected.contains("data"));
    });
    check(index == parsed.size());
}

// ---- 2: static path resolver -----------------------------------------------------------------

struct Folder {
    fs::path base;
    fs::path root;
    std::unique_ptr<StaticFiles> files;
};
Folder* folder = nullptr;

void makeFolder() {
    folder = new Folder;
    folder->base = fs::temp_directory_path() / ("bridge-fuzz-" + std::to_string(::getpid()));
    folder->root = folder->base / "web";
    fs::create_directories(folder->root / "sub");
    std::ofstream(folder->root / "index.html") << "home";
    std::ofstream(folder->root / "sub" / "index.html") << "sub";
    std::ofstream(folder->root / "app.js") << "js";
    std::ofstream(folder->base / "secret.txt") << "secret";
    std::error_code ignored;
    fs::create_symlink(folder->base / "secret.txt", folder->root / "link.txt", ignored);
    fs::create_directory_symlink(folder->base, folder->root / "up", ignored);
    folder->root = fs::canonical(folder->root);
    folder->files = std::make_unique<StaticFiles>(folder->root);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(folder->base, ignored);
    });
}

void fuzzPath(std::string_view input) {
    const auto file = folder->files->resolve(input);
    if (!file) {
        return;
    }
    // Only regular files inside the folder, never one reached through a link out of it.
    const std::string text = file->string();
    const std::string prefix = folder->root.string() + "/";
    check(text.compare(0, prefix.size(), prefix) == 0);
    check(fs::is_regular_file(*file));
    check(fs::canonical(*file) == *file);
    check(input.front() == '/');
}

// ---- 3: access checks --------------------------------------------------------------------------

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

// A port as a client writes it: 1 to 65535, decimal, no leading zero.
bool isPortText(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.front() == '0' ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    return std::stoul(std::string(text)) <= 65535;
}

// The fuzzed policy's Host rule by its definition: a loopback name or "machine" on any port or
// none, or "dash.example" on port 8443 only.
bool hostAllowedByDefinition(std::string_view host) {
    const std::string text = lower(host);
    for (const std::string name : {"127.0.0.1", "localhost", "[::1]", "machine"}) {
        if (text == name || (text.starts_with(name + ":") &&
                             isPortText(std::string_view(text).substr(name.size() + 1)))) {
            return true;
        }
    }
    return text == "dash.example:8443";
}

// Drops an explicit default port, which names the same origin as none.
std::string withoutPort80(std::string text) {
    if (text.ends_with(":80")) {
        text.resize(text.size() - 3);
    }
    return text;
}

// The Origin rule by its definition, for a Host already allowed: the page's own address over
// http, or the one allowed origin.
bool originAllowedByDefinition(std::string_view origin, std::string_view host) {
    const std::string text = lower(origin);
    if (text == "https://proxy.example" || text == "https://proxy.example:443") {
        return true;
    }
    return text.starts_with("http://") &&
           withoutPort80(text.substr(7)) == withoutPort80(lower(host));
}

std::size_t countOf(const std::string& text, char c) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), c));
}

void fuzzAccess(std::string_view input) {
    static const AccessPolicy policy(boost::asio::ip::make_address("127.0.0.1"), 47110,
                                     {"machine", "dash.example:8443"}, {"https://proxy.example"});
    // "HOST" or "HOST\nORIGIN".
    const auto newline = input.find('\n');
    const auto host = input.substr(0, newline);
    const auto origin = newline == std::string_view::npos
                            ? std::optional<std::string_view>()
                            : std::optional<std::string_view>(input.substr(newline + 1));
    const bool hostAllowed = hostAllowedByDefinition(host);
    check(policy.allowsHost(host, "http") == hostAllowed);
    const auto refusal = policy.check(host, origin, "http");
    if (!hostAllowed) {
        check(refusal && refusal->kind == AccessRefusal::Kind::Host && refusal->value == host);
    } else if (origin) {
        const bool originAllowed = originAllowedByDefinition(*origin, host);
        check(refusal.has_value() != originAllowed);
        check(!refusal ||
              (refusal->kind == AccessRefusal::Kind::Origin && refusal->value == *origin));
    } else {
        check(!refusal);
    }
    if (refusal) {
        // The refused value adds no markup to the page, and the log line is printable ASCII.
        const auto page = refusal->page();
        const auto empty = AccessRefusal{refusal->kind, ""}.page();
        check(countOf(page, '<') == countOf(empty, '<') &&
              countOf(page, '>') == countOf(empty, '>'));
        for (const char c : refusal->logLine("peer")) {
            check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
        }
    }

    const auto half = input.size() / 2;
    check(constantTimeEquals(input.substr(0, half), input.substr(half)) ==
          (input.substr(0, half) == input.substr(half)));

    if (isValidChannel(input)) {
        check(input.size() >= 2 && input.size() <= 512 && input.front() == '/' &&
              input.back() != '/');
        check(input.find("//") == std::string_view::npos &&
              input.find('*') == std::string_view::npos);
        for (const char c : input) {
            check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
        }
    }
    const std::string_view prefix = BayeuxServer::kChannelPrefix;
    if (mayBrowserSubscribe(input)) {
        check(isValidChannel(input) && input.substr(0, prefix.size()) == prefix &&
              input.size() > prefix.size());
    }
    check(mayBrowserPublish(input) == (input == BayeuxServer::kPublishChannel));

    // A key is valid exactly when it is the canonical base64 text of 16 bytes.
    if (input.size() >= 16) {
        check(isValidWebSocketKey(base64(input.substr(0, 16))));
    }
    if (isValidWebSocketKey(input)) {
        check(input.size() == 24 && input.substr(22) == "==");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    makeFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0:
            fuzzFrameRules(input);
            break;
        case 1:
            fuzzBusMessage(input);
            break;
        case 2:
            fuzzPath(input);
            break;
        case 3:
            fuzzAccess(input);
            break;
        default:
            fuzzFrameReader(input);
            break;
    }
    return 0;
}
