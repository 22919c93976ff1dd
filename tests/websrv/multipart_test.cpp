/*
 * Tests the multipart form parser. MultipartBoundary pulls the boundary out of a Content-Type
 * value. A MultipartReader is fed a body in pieces of any size and then Finish returns the parts
 * or an error. Bodies come from Form, which wraps the parts in a preamble and epilogue that the
 * reader must skip. Parts beyond the memory budget are written to files in a spill directory, and
 * both the files and the directory are removed along with the form.
 */
#include "websrv/multipart.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kor::websrv {
namespace {

// Each tuple is a name, a filename and data. A non-empty filename adds a filename parameter and a
// "Content-Type: audio/mpeg" header, while an empty one gives a plain field. The body ends with
// the closing delimiter followed by text that must be ignored.
std::string Form(const std::string& boundary, const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
    std::string body = "preamble to ignore\r\n";
    for (const auto& [name, filename, data] : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
        if (!filename.empty()) body += "; filename=\"" + filename + "\"\r\nContent-Type: audio/mpeg";
        body += "\r\n\r\n" + data + "\r\n";
    }
    return body + "--" + boundary + "--\r\nepilogue";
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads the whole file in binary mode, so the bytes are compared exactly.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MultipartBoundary, FromContentType) {
    EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
    // The type and parameter names match regardless of case, and a quoted boundary keeps its space
    // and semicolon.
    EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b;c\""), "a b;c");
    EXPECT_FALSE(MultipartBoundary("application/json").has_value());
    EXPECT_FALSE(MultipartBoundary("multipart/form-data").has_value());
    EXPECT_FALSE(MultipartBoundary("multipart/form-data; boundary=").has_value());
}

TEST(MultipartReader, PartsWhateverTheChunking) {
    test::TempDir dir;
    // Data that holds near-delimiters must come through unchanged.
    const std::string tricky = "line\r\n--boun but not quite\r\n-bound\r\n--boun";
    const std::string body = Form("bound", {{"id", "", "42"}, {"file", "a b;c=d.mp3", tricky}, {"empty", "e.mp3", ""}});
    // Chunks of 1, 3 and 7 bytes split delimiters and headers across Feed calls. The last pass
    // feeds the whole body at once.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), std::size_t(7), body.size()}) {
        SCOPED_TRACE(chunk);
        MultipartReader reader("bound", dir.path());
        for (std::size_t at = 0; at < body.size(); at += chunk)
        {
            const Status fed = reader.Feed(std::string_view(body).substr(at, chunk));
            ASSERT_TRUE(fed.ok()) << fed.error() << " at " << at;
        }
        auto form = reader.Finish();
        ASSERT_TRUE(form.ok()) << form.error();
        ASSERT_EQ(form->parts.size(), 3u);
        EXPECT_EQ(form->parts[0].name, "id");
        EXPECT_EQ(form->parts[0].data, "42");
        EXPECT_EQ(form->parts[1].name, "file");
        EXPECT_EQ(form->parts[1].filename, "a b;c=d.mp3");
        EXPECT_EQ(form->parts[1].contentType, "audio/mpeg");
        EXPECT_EQ(form->parts[1].data, tricky);
        EXPECT_EQ(form->parts[1].size, tricky.size());
        EXPECT_EQ(form->parts[2].size, 0u);
        // No part went to disk, so no spill directory was made.
        EXPECT_FALSE(form->spillDir.has_value());
    }
}

TEST(MultipartReader, BeyondTheBudgetPartsGoToTemporaryFiles) {
    test::TempDir dir;
    const std::string small(60, 's'), large(5000, 'L');
    const std::string body = Form("b", {{"a", "a.mp3", small}, {"b", "b.mp3", large}});
    std::filesystem::path spillDir, spilled;
    {
        // The third argument is the memory budget of 100 bytes. The 60-byte part stays in memory,
        // while the 5000-byte part goes to a file and leaves data empty.
        MultipartReader reader("b", dir.path(), 100);
        for (std::size_t at = 0; at < body.size(); at += 512)
            ASSERT_TRUE(reader.Feed(std::string_view(body).substr(at, 512)).ok());
        auto form = reader.Finish();
        ASSERT_TRUE(form.ok()) << form.error();
        EXPECT_EQ(form->parts[0].data, small);
        ASSERT_TRUE(form->parts[1].file.has_value());
        EXPECT_TRUE(form->parts[1].data.empty());
        EXPECT_EQ(form->parts[1].size, large.size());
        EXPECT_EQ(ReadFile(*form->parts[1].file), large);
        spillDir = *form->spillDir;
        spilled = *form->parts[1].file;
    }
    // Once reader and form leave scope at the closing brace, both the spilled file and its
    // directory are gone.
    EXPECT_FALSE(std::filesystem::exists(spilled));
    EXPECT_FALSE(std::filesystem::exists(spillDir)) << "temporary files go with the form";
}

TEST(MultipartReader, MalformedForms) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\ndata"},
        {"no boundary at all", "just text"},
        {"empty", ""},
        {"header without colon", "--b\r\nbroken header\r\n\r\nx\r\n--b--"},
        {"header block too large", "--b\r\nX: " + std::string(20000, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultipartReader reader("b", dir.path());
        const Status fed = reader.Feed(c.body);
        // Either outcome counts: a body may already be refused by Feed, and otherwise Finish must
        // refuse it.
        if (fed.ok()) {
            EXPECT_FALSE(reader.Finish().ok());
        }
    }
}

}  // namespace
}  // namespace kor::websrv
