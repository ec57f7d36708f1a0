// How a static file is answered: the coding the request accepts, the entity tag and 304, the
// cache policy by place and query, and that a changed file is never answered with an old form.
#include <gtest/gtest.h>

#include <brotli/decode.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "bridge/transport/StaticFiles.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using orlix::bridge::StaticFiles;

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string gunzipped(const std::string& data) {
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "(not gzip)";
}

std::string unbrotlied(const std::string& data) {
    std::string out(1 << 20, '\0');
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const std::uint8_t*>(data.data()),
                                &size, reinterpret_cast<std::uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        return "(not brotli)";
    }
    out.resize(size);
    return out;
}

// What a test reads of an answer.
struct Answer {
    int status = 0;
    std::string coding;
    std::string entityTag;
    std::string cacheControl;
    std::string vary;
    std::string length;
    std::string body;  // decoded
    bool streamed = false;
    std::string framePolicy = {};   // Content-Security-Policy
    std::string frameOptions = {};  // X-Frame-Options
};

class StaticFileAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() /
                ("orlix-answers-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(root_);
        // Repetitive, so that every coding makes it smaller.
        std::string script;
        for (int i = 0; i < 200; ++i) {
            script += "export const value" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
        }
        script_ = script;
        writeFile(root_ / "app" / "main.js", script_);
        writeFile(root_ / "vendor" / "lib-1.0.0" / "lib.js", script_);
        writeFile(root_ / "index.html", "<!doctype html><title>x</title>" + script_);
        writeFile(root_ / "logo.png", std::string(4000, 'p'));
        writeFile(root_ / "tiny.js", "x");
    }
    void TearDown() override { fs::remove_all(root_); }

    Answer get(const std::string& target, const std::string& acceptEncoding = "",
               const std::string& ifNoneMatch = "") {
        StaticFiles::Request request{http::verb::get, target, 11};
        if (!acceptEncoding.empty()) {
            request.set(http::field::accept_encoding, acceptEncoding);
        }
        if (!ifNoneMatch.empty()) {
            request.set(http::field::if_none_match, ifNoneMatch);
        }
        const auto file = files_->resolve(target);
        EXPECT_TRUE(file) << target;
        const auto answer = file ? files_->fileResponse(request, *file) : std::nullopt;
        EXPECT_TRUE(answer) << target;
        if (!answer) {
            return {};
        }
        return std::visit(
            [](const auto& response) {
                const auto field = [&](http::field name) { return std::string(response[name]); };
                Answer read{static_cast<int>(response.result_int()),
                            field(http::field::content_encoding),
                            field(http::field::etag),
                            field(http::field::cache_control),
                            field(http::field::vary),
                            field(http::field::content_length),
                            {},
                            false};
                read.framePolicy = std::string(response["Content-Security-Policy"]);
                read.frameOptions = std::string(response["X-Frame-Options"]);
                if constexpr (std::is_same_v<std::decay_t<decltype(response)>,
                                             StaticFiles::Response>) {
                    const std::string raw = response.body() ? *response.body() : "";
                    read.body = raw.empty()             ? raw
                                : read.coding == "gzip" ? gunzipped(raw)
                                : read.coding == "br"   ? unbrotlied(raw)
                                                        : raw;
                    if (response.body()) {
                        EXPECT_EQ(read.length, std::to_string(raw.size()));
                    }
                } else {
                    read.streamed = true;
                }
                return read;
            },
            *answer);
    }

    fs::path root_;
    std::string script_;
    std::optional<StaticFiles> files_;

    void openFolder() {
        // Files changed in the last moments are not kept (the clock's tick may hide a change).
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        files_.emplace(root_);
    }
};

TEST_F(StaticFileAnswersTest, GivesTheCodingTheRequestAcceptsMost) {
    openFolder();
    struct Row {
        const char* acceptEncoding;
        const char* coding;
    };
    const Row rows[] = {
        {"", ""},
        {"gzip, deflate, br, zstd", "br"},
        {"gzip", "gzip"},
        {"GZIP", "gzip"},
        {"br;q=0.5, gzip", "gzip"},
        {"br;q=0, gzip;q=0.1", "gzip"},
        {"gzip;q=0, br;q=0", ""},
        {"*", "br"},
        {"*;q=0.3, br;q=0", "gzip"},
        {"identity", ""},
        {"deflate", ""},
        {"br ; q=1.000", "br"},
        {"gzip;q=0.000", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.acceptEncoding);
        const auto answer = get("/app/main.js", row.acceptEncoding);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.coding, row.coding);
        EXPECT_EQ(answer.body, script_);
        EXPECT_EQ(answer.vary, "Accept-Encoding");
    }
    // Compressed types, and a file no coding makes smaller, go as they are.
    for (const char* target : {"/logo.png", "/tiny.js"}) {
        SCOPED_TRACE(target);
        const auto answer = get(target, "gzip, br");
        EXPECT_EQ(answer.coding, "");
        EXPECT_EQ(answer.status, 200);
    }
    EXPECT_EQ(get("/logo.png", "br").vary, "");
}

TEST_F(StaticFileAnswersTest, AnswersNotModifiedForTheTagOfTheFormItWouldSend) {
    openFolder();
    const auto plain = get("/app/main.js");
    const auto brotli = get("/app/main.js", "br");
    const auto gzip = get("/app/main.js", "gzip");
    EXPECT_EQ(plain.entityTag.size(), 34u) << plain.entityTag;
    EXPECT_EQ(brotli.entityTag, plain.entityTag.substr(0, 33) + "-br\"");
    EXPECT_EQ(gzip.entityTag, plain.entityTag.substr(0, 33) + "-gzip\"");

    struct Row {
        const char* name;
        std::string acceptEncoding;
        std::string ifNoneMatch;
        int status;
    };
    const Row rows[] = {
        {"the same form", "br", brotli.entityTag, 304},
        {"weak comparison", "br", "W/" + brotli.entityTag, 304},
        {"one of several", "gzip", "\"other\", " + gzip.entityTag, 304},
        {"any", "", "*", 304},
        {"the plain form's tag for a coded answer", "br", plain.entityTag, 200},
        {"another form's tag", "gzip", brotli.entityTag, 200},
        {"another file's tag", "", "\"0123\"", 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto answer = get("/app/main.js", row.acceptEncoding, row.ifNoneMatch);
        EXPECT_EQ(answer.status, row.status);
        if (row.status == 304) {
            EXPECT_EQ(answer.body, "");
            EXPECT_EQ(answer.length, "");
            EXPECT_EQ(answer.cacheControl, "no-cache");
            EXPECT_EQ(answer.vary, "Accept-Encoding");
        }
    }
}

TEST_F(StaticFileAnswersTest, CachesVendoredFilesForAYearAndRevalidatesTheRest) {
    openFolder();
    struct Row {
        const char* target;
        const char* cacheControl;
    };
    const Row rows[] = {
        {"/vendor/lib-1.0.0/lib.js", "public, max-age=31536000, immutable"},
        {"/app/main.js", "no-cache"},
        {"/", "no-cache"},
        // The printed link carries the token: that answer is never stored.
        {"/?token=secret&session=s", "no-store"},
        {"/?session=s&token=secret", "no-store"},
        {"/?token", "no-store"},
        // Any other query (a session) is the browser's alone.
        {"/index.html?session=s", "private, no-cache"},
        {"/?tokens=x&mytoken=y", "private, no-cache"},
        {"/#token=x", "no-cache"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(get(row.target, "gzip").cacheControl, row.cacheControl);
    }
    const StaticFiles::Request request{http::verb::get, "/?token=secret", 11};
    EXPECT_EQ(StaticFiles::textResponse(request, http::status::moved_permanently,
                                        "Moved")[http::field::cache_control],
              "no-store");
}

TEST_F(StaticFileAnswersTest, AnswersAChangedFileWithItsNewContentInEveryForm) {
    openFolder();
    const auto before = get("/app/main.js", "br");
    ASSERT_EQ(before.body, script_);
    // The same size, so that only the times tell the versions apart.
    std::string changed = script_;
    changed[0] = 'E';
    writeFile(root_ / "app" / "main.js", changed);
    // Changed in the same tick as it was read is what "recently changed" guards: the file is
    // read again on every request until it has rested.
    EXPECT_EQ(get("/app/main.js", "br").body, changed);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const char* coding : {"br", "gzip", ""}) {
        SCOPED_TRACE(coding);
        const auto after = get("/app/main.js", coding, before.entityTag);
        EXPECT_EQ(after.status, 200);
        EXPECT_EQ(after.body, changed);
        EXPECT_NE(after.entityTag.substr(0, 33), before.entityTag.substr(0, 33));
    }
    // A file replaced by another (a new inode, as an editor or a copy makes it).
    fs::remove(root_ / "app" / "main.js");
    writeFile(root_ / "app" / "main.js", script_ + "//");
    EXPECT_EQ(get("/app/main.js", "gzip").body, script_ + "//");
}

TEST_F(StaticFileAnswersTest, StreamsAFileTooLargeToKeep) {
    writeFile(root_ / "big.txt", std::string(orlix::bridge::FileCache::kMaxFileBytes + 1, 'b'));
    openFolder();
    const auto answer = get("/big.txt", "gzip");
    EXPECT_TRUE(answer.streamed);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.coding, "");
    EXPECT_EQ(answer.cacheControl, "no-cache");
}

// Browsers read who may frame a page from a header only; the older field is for the browsers
// that know no policy. Other files say nothing of frames.
TEST_F(StaticFileAnswersTest, EveryPageSaysOnlyItsOwnOriginMayFrameIt) {
    writeFile(root_ / "big.html",
              std::string(orlix::bridge::FileCache::kMaxFileBytes + 1, ' ') + "<p>x</p>");
    openFolder();
    struct Row {
        const char* target;
        bool page;
    };
    const Row rows[] = {
        {"/", true},
        {"/?token=secret", true},
        {"/big.html", true},  // streamed
        {"/app/main.js", false},
        {"/logo.png", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        const auto answer = get(row.target, "gzip");
        EXPECT_EQ(answer.framePolicy, row.page ? "frame-ancestors 'self'" : "");
        EXPECT_EQ(answer.frameOptions, row.page ? "SAMEORIGIN" : "");
    }
    const auto revalidated = get("/", "gzip", get("/", "gzip").entityTag);
    EXPECT_EQ(revalidated.status, 304);
    EXPECT_EQ(revalidated.framePolicy, "frame-ancestors 'self'");
}

}  // namespace
