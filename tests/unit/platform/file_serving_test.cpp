/*
 * Checks how a file on disk becomes an HTTP response: its media type, the date conditions, single
 * and multiple byte ranges, and the errors for paths that cannot be served. The fixture writes
 * files with a fixed modification time into a fresh directory, and serve() runs one request
 * against such a file, so that a table row needs only headers and an expected outcome. The media
 * type lookups and the date parser are also tested on their own, without files.
 */
#include "platform/http/file_serving.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/text_forms.hpp"
#include "platform/http/media_types.hpp"

namespace halyx {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;
using namespace std::chrono;
using http::Request;
using http::Response;

// Files are stamped 700 ms into this second: Last-Modified and the date conditions work in
// whole seconds.
const text::SysTime kModified = sys_days{2024y / May / 1} + 12h;

// Owns one temporary directory per test. gtest builds a new fixture for each test, so files of one
// never show up in another.
class FileServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the six X characters in this buffer, so it has to be a writable string,
    // and it holds the real path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "halyx-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the file's time is set. A later flush would move the time to now.
    std::ofstream(path, std::ios::binary) << content;
    auto secs = duration_cast<seconds>(kModified.time_since_epoch()).count();
    struct timespec times[2] = {{secs, 700'000'000}, {secs, 700'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  static Response serve(const std::string& path, bhttp::verb method,
                        std::vector<std::pair<bhttp::field, std::string>> headers = {}) {
    // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
    Request req{method, "/file", 11};
    for (auto& [f, v] : headers) req.set(f, v);
    Response res;
    auto st = http::serveFile(req, res, path);
    EXPECT_TRUE(st) << st.error().message();
    return res;
  }

  fs::path dir_;
};

std::string field(const Response& res, bhttp::field f) {
  auto it = res.find(f);
  return it == res.end() ? "<none>" : std::string(it->value());
}

// The length is given because the literal has NUL bytes inside: 8 bytes of signature, 4 of length
// and IHDR make 16. Without it the string would stop after the signature.
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);

TEST(MediaTypes, ByExtensionAndBySniffing) {
  struct ExtCase {
    const char* ext;
    const char* want;
  } exts[] = {
      {".PNG", "image/png"},
      {"png", "image/png"},
      {".Jpeg", "image/jpeg"},
      {".md", "text/markdown; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".zz-unknown", ""},
      {"", ""},
      {".", ""},
  };
  // The leading dot is optional and case does not matter. Unknown, empty and dot-only extensions
  // give an empty string, which lets a caller fall back to the bytes.
  for (const auto& c : exts) EXPECT_EQ(http::mediaTypeByExtension(c.ext), c.want) << c.ext;

  using namespace std::string_literals;
  struct SniffCase {
    std::string head;
    const char* want;
  } sniffs[] = {
      {" \r\n\t<!doctype html><html>", "text/html; charset=utf-8"},
      {"<HTML>", "text/html; charset=utf-8"},
      {"<p>hello</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<pre>x</pre>", "text/plain; charset=utf-8"},  // <p must end at a space or '>'
      {"<b", "text/plain; charset=utf-8"},
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {kPng, "image/png"},
      {"GIF89a\x01\x00", "image/gif"},
      {"GIF87a", "image/gif"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "application/octet-stream"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"plain words\twith tabs\x1B[0m\r\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"abc\x01", "application/octet-stream"},
      {std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},  // past the 512 bytes looked at
  };
  // Rows with a NUL before their end rely on the s suffix or a std::string, as a plain literal
  // converts only up to the first NUL. A signature needs its full form: RIFF with WEBP is an
  // image, RIFF with WAVE just bytes.
  for (const auto& c : sniffs) EXPECT_EQ(http::sniffContentType(c.head), c.want) << text::quote(c.head);
}

TEST(HttpDate, ParsesTheThreeFormsAndRejectsTheRest) {
  const text::SysTime t = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994",
                        "Sun Nov 06 08:49:37 1994"}) {
    auto got = http::parseHttpDate(s);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(*got, t) << s;
  }
  // Equal only because kModified is a whole second; an HTTP date has no room for a fraction.
  EXPECT_EQ(http::parseHttpDate(text::httpDate(kModified)), kModified);
  // The two-digit year 30 is read as 2030, while 94 above is read as 1994.
  EXPECT_EQ(http::parseHttpDate("Tuesday, 01-Jan-30 00:00:00 GMT"), sys_days{2030y / January / 1});
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                          "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun Nov 6 08:49:37 1994",
                          "Sun, 06 Nov 1994 08:49:37 GMT x", "Sun, 06 Foo 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"})
    EXPECT_FALSE(http::parseHttpDate(bad)) << bad;
}

TEST_F(FileServingTest, ContentTypeComesFromTheNameElseTheBytes) {
  struct Case {
    std::string name;
    std::string content;
    std::string preset;  // a Content-Type the caller set beforehand
    std::string want;
  } cases[] = {
      {"photo.PNG", "not really a png", "", "image/png"},
      {"notes.md", "# title\n", "", "text/markdown; charset=utf-8"},
      {"sheet.xlsx", "PK\x03\x04", "", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"README", "just some text\n", "", "text/plain; charset=utf-8"},
      {"image", kPng, "", "image/png"},
      {"data.zz-unknown", std::string("\0\1\2\3", 4), "", "application/octet-stream"},
      {"page.html", "<p>x</p>", "application/x-custom", "application/x-custom"},
  };
  // The order is a type set by the caller, then the extension, then the bytes: photo.PNG holds
  // plain text yet is image/png, and README has no extension and is sniffed.
  for (const auto& c : cases) {
    std::string path = write(c.name, c.content);
    Request req{bhttp::verb::get, "/file", 11};
    Response res;
    if (!c.preset.empty()) res.set(bhttp::field::content_type, c.preset);
    ASSERT_TRUE(http::serveFile(req, res, path)) << c.name;
    EXPECT_EQ(res.result(), bhttp::status::ok) << c.name;
    EXPECT_EQ(field(res, bhttp::field::content_type), c.want) << c.name;
    EXPECT_EQ(res.body(), c.content) << c.name;
  }
}

TEST_F(FileServingTest, ConditionalRequestsFollowLastModified) {
  std::string path = write("doc.txt", "contents");
  // The file is 700 ms newer than this date. Comparing without dropping the fraction would call it
  // modified, and the row "IMS equal" would get 200 instead of 304.
  const std::string same = text::httpDate(kModified);
  const std::string older = text::httpDate(kModified - 1s);
  const std::string newer = text::httpDate(kModified + 24h);
  using F = bhttp::field;
  using V = bhttp::verb;
  struct Case {
    const char* what;
    V method;
    std::vector<std::pair<F, std::string>> headers;
    bhttp::status want;
  } cases[] = {
      {"no conditions", V::get, {}, bhttp::status::ok},
      {"IMS equal", V::get, {{F::if_modified_since, same}}, bhttp::status::not_modified},
      {"IMS older", V::get, {{F::if_modified_since, older}}, bhttp::status::ok},
      {"IMS newer", V::get, {{F::if_modified_since, newer}}, bhttp::status::not_modified},
      {"IMS equal, RFC 850 form", V::get, {{F::if_modified_since, "Wednesday, 01-May-24 12:00:00 GMT"}},
       bhttp::status::not_modified},
      {"IMS equal, asctime form", V::get, {{F::if_modified_since, "Wed May  1 12:00:00 2024"}},
       bhttp::status::not_modified},
      {"IMS not a date", V::get, {{F::if_modified_since, "yesterday"}}, bhttp::status::ok},
      {"IMS equal on HEAD", V::head, {{F::if_modified_since, same}}, bhttp::status::not_modified},
      {"IMS on POST is ignored", V::post, {{F::if_modified_since, same}}, bhttp::status::ok},
      {"IUS older", V::get, {{F::if_unmodified_since, older}}, bhttp::status::precondition_failed},
      {"IUS equal", V::get, {{F::if_unmodified_since, same}}, bhttp::status::ok},
      {"IUS older wins over IMS", V::get, {{F::if_unmodified_since, older}, {F::if_modified_since, same}},
       bhttp::status::precondition_failed},
      {"If-Match * replaces IUS", V::get, {{F::if_match, "*"}, {F::if_unmodified_since, older}}, bhttp::status::ok},
      {"If-Match with a tag never holds", V::get, {{F::if_match, "\"v1\""}}, bhttp::status::precondition_failed},
      {"If-None-Match *", V::get, {{F::if_none_match, "*"}}, bhttp::status::not_modified},
      {"If-None-Match with a tag overrides IMS", V::get, {{F::if_none_match, "\"v1\""}, {F::if_modified_since, same}},
       bhttp::status::ok},
  };
  // If-Match takes the place of If-Unmodified-Since, and If-None-Match that of If-Modified-Since.
  // A "*" matches the existing file, but the tag does not, so If-Match "v1" gives 412 and
  // If-None-Match "v1" gives the file.
  for (const auto& c : cases) {
    Response res = serve(path, c.method, c.headers);
    EXPECT_EQ(res.result(), c.want) << c.what;
    EXPECT_EQ(field(res, F::last_modified), "Wed, 01 May 2024 12:00:00 GMT") << c.what;
    if (c.want == bhttp::status::ok) {
      EXPECT_EQ(res.body(), "contents") << c.what;
      EXPECT_EQ(field(res, F::content_type), "text/plain; charset=utf-8") << c.what;
    } else if (c.want == bhttp::status::not_modified) {
      // A 304 tells the client to use its own copy, so it carries no body and no fields that
      // describe one. Last-Modified stays, as checked above.
      EXPECT_EQ(res.body(), "") << c.what;
      EXPECT_EQ(field(res, F::content_type), "<none>") << c.what;
      EXPECT_EQ(field(res, F::content_length), "<none>") << c.what;
    } else {
      EXPECT_NE(res.body().find("412"), std::string::npos) << c.what;
    }
  }
}

TEST_F(FileServingTest, ByteRanges) {
  std::string path = write("digits.txt", "0123456789");
  const std::string same = text::httpDate(kModified);
  const std::string old = text::httpDate(kModified - 1h);
  std::string many = "bytes=0-0";
  // With the 0-0 at the start this makes kMaxRanges + 1 ranges. The modulo keeps them inside the
  // ten bytes, so their number is what makes the server send the whole file.
  for (size_t i = 1; i <= http::kMaxRanges; ++i) many += "," + std::to_string(i % 10) + "-" + std::to_string(i % 10);
  struct Case {
    std::string range;
    std::string ifRange;  // sent when not empty
    bhttp::verb method;
    bhttp::status want;
    std::string body;          // for 200 and single-part 206
    std::string contentRange;  // "<none>" when absent
  } cases[] = {
      {"bytes=0-4", "", bhttp::verb::get, bhttp::status::partial_content, "01234", "bytes 0-4/10"},
      {"bytes=-3", "", bhttp::verb::get, bhttp::status::partial_content, "789", "bytes 7-9/10"},
      {"bytes=5-", "", bhttp::verb::get, bhttp::status::partial_content, "56789", "bytes 5-9/10"},
      {"bytes=2-1000", "", bhttp::verb::get, bhttp::status::partial_content, "23456789", "bytes 2-9/10"},
      {"bytes=-20", "", bhttp::verb::get, bhttp::status::partial_content, "0123456789", "bytes 0-9/10"},
      {"bytes=9-9", "", bhttp::verb::get, bhttp::status::partial_content, "9", "bytes 9-9/10"},
      {"BYTES = 1-2", "", bhttp::verb::get, bhttp::status::partial_content, "12", "bytes 1-2/10"},
      // Overlapping and touching ranges come back as one; unsatisfiable ones are dropped.
      {"bytes=3-5,0-2, 4-6", "", bhttp::verb::get, bhttp::status::partial_content, "0123456", "bytes 0-6/10"},
      {"bytes=3-4, 100-200, -0", "", bhttp::verb::get, bhttp::status::partial_content, "34", "bytes 3-4/10"},
      {"bytes=100-", "", bhttp::verb::get, bhttp::status::range_not_satisfiable, "", "bytes */10"},
      {"bytes=10-12, -0", "", bhttp::verb::get, bhttp::status::range_not_satisfiable, "", "bytes */10"},
      // Malformed, foreign, too many or not applicable: the whole file.
      {"bytes=x", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=5-2", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=0-1,x", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=1-2-3", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"items=0-1", "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {many, "", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=0-4", "", bhttp::verb::head, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=0-4", old, bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=0-4", "\"v1\"", bhttp::verb::get, bhttp::status::ok, "0123456789", "<none>"},
      {"bytes=0-4", same, bhttp::verb::get, bhttp::status::partial_content, "01234", "bytes 0-4/10"},
  };
  // Offsets are inclusive and cut to the file: with 10 bytes, -3 starts at 10 - 3 = 7 and gives
  // 7-9, 2-1000 gives 2-9, and -20 starts at 0. In "10-12, -0" the first begins past offset 9 and
  // the second asks for no bytes, so nothing is left and the answer is 416.
  for (const auto& c : cases) {
    std::vector<std::pair<bhttp::field, std::string>> headers = {{bhttp::field::range, c.range}};
    // If-Range keeps the range only while the file is unchanged: the equal date gives 206, an
    // older date or a tag gives the whole file.
    if (!c.ifRange.empty()) headers.emplace_back(bhttp::field::if_range, c.ifRange);
    Response res = serve(path, c.method, headers);
    std::string what = c.range.substr(0, 40) + " / " + c.ifRange;
    EXPECT_EQ(res.result(), c.want) << what;
    EXPECT_EQ(field(res, bhttp::field::content_range), c.contentRange) << what;
    // Expected for every row, 416 and ignored ranges included, so a client can learn that ranges
    // work here.
    EXPECT_EQ(field(res, bhttp::field::accept_ranges), "bytes") << what;
    if (c.want == bhttp::status::range_not_satisfiable) {
      EXPECT_NE(res.body().find("416"), std::string::npos) << what;
    } else {
      EXPECT_EQ(res.body(), c.body) << what;
      EXPECT_EQ(field(res, bhttp::field::content_type), "text/plain; charset=utf-8") << what;
    }
  }
}

struct Part {
  std::string contentType, contentRange, data;
  bool operator==(const Part&) const = default;
};

// The parts of a multipart body: "--b" CRLF headers CRLF CRLF data CRLF ... "--b--" CRLF.
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  // Matching the CRLF too tells a new part from the closing line, where "--" follows the boundary.
  // pos stands at the start of a delimiter line on each pass.
  while (body.compare(pos, delim.size() + 2, delim + "\r\n") == 0) {
    pos += delim.size() + 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    EXPECT_NE(headEnd, std::string::npos);
    if (headEnd == std::string::npos) break;
    Part part;
    // headEnd is the CRLF that ends the last header, so the last eol equals it and the step past
    // it ends the loop.
    for (size_t line = pos; line < headEnd;) {
      size_t eol = body.find("\r\n", line);
      std::string h = body.substr(line, eol - line);
      if (h.starts_with("Content-Type: ")) part.contentType = h.substr(14);
      if (h.starts_with("Content-Range: ")) part.contentRange = h.substr(15);
      line = eol + 2;
    }
    // The search starts 4 past headEnd, after the blank line. The CRLF in front of the delimiter
    // belongs to the delimiter, so data stops at next.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    EXPECT_NE(next, std::string::npos);
    if (next == std::string::npos) break;
    part.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(part);
    pos = next + 2;
  }
  EXPECT_EQ(body.substr(pos), delim + "--\r\n");
  return parts;
}

TEST_F(FileServingTest, SeveralRangesComeAsMultipartByteranges) {
  std::string path = write("digits.txt", "0123456789");
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string boundaries[2];
  for (auto& boundary : boundaries) {
    // Asked for out of order; the parts come back by rising offset, so the last two bytes are the
    // third part.
    Response res = serve(path, bhttp::verb::get, {{bhttp::field::range, "bytes=-2, 0-1,4-5"}});
    ASSERT_EQ(res.result(), bhttp::status::partial_content);
    // Each part states its own Content-Range, so the response as a whole has none.
    EXPECT_EQ(field(res, bhttp::field::content_range), "<none>");
    std::string type = field(res, bhttp::field::content_type);
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    boundary = type.substr(prefix.size());
    ASSERT_FALSE(boundary.empty());
    const std::string plain = "text/plain; charset=utf-8";
    std::vector<Part> want = {
        {plain, "bytes 0-1/10", "01"}, {plain, "bytes 4-5/10", "45"}, {plain, "bytes 8-9/10", "89"}};
    EXPECT_EQ(parseMultipart(res.body(), boundary), want);
  }
  // Two equal requests must get different boundaries. A boundary fixed in advance could turn up in
  // a served file.
  EXPECT_NE(boundaries[0], boundaries[1]);
}

TEST_F(FileServingTest, EmptyFileIgnoresRanges) {
  std::string path = write("empty.txt", "");
  // No range can be satisfied in a file of 0 bytes, yet the answer is 200 with an empty body
  // rather than 416.
  for (const char* range : {"bytes=0-", "bytes=-5"}) {
    Response res = serve(path, bhttp::verb::get, {{bhttp::field::range, range}});
    EXPECT_EQ(res.result(), bhttp::status::ok) << range;
    EXPECT_EQ(res.body(), "") << range;
  }
}

TEST_F(FileServingTest, UnreadablePathsAreErrorsAndLeaveTheResponseAlone) {
  // A directory exists but has no bytes to serve, so it must fail as the missing file does.
  for (std::string path : {(dir_ / "missing.txt").string(), dir_.string()}) {
    Request req{bhttp::verb::get, "/file", 11};
    Response res;
    // A field set beforehand: with it the response has one field, and the count further down must
    // still be 1 after the failed call.
    res.set(bhttp::field::server, "halyx");
    auto st = http::serveFile(req, res, path);
    ASSERT_FALSE(st) << path;
    EXPECT_NE(st.error().message().find(path), std::string::npos) << st.error().message();
    EXPECT_EQ(std::distance(res.begin(), res.end()), 1) << path;
    EXPECT_EQ(res.body(), "") << path;
  }
}

}  // namespace
}  // namespace halyx
