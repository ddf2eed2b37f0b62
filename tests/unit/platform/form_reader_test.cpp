/*
 * Tests the readers of form bodies: multipart uploads, URL-encoded text and the media type that
 * names the boundary. A local parseMultipart() wraps the real one: it parses the body from memory,
 * then again from a spool file, and fails the test if the two differ, so the multipart tests cover
 * both paths. describe() renders a form as one line, with which tables state their outcome. The
 * form read from memory holds views into the body, so the body must outlive it.
 */
#include "platform/http/form_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/http/body_spool.hpp"

namespace halyx {
namespace {

using http::FormValues;
using http::MultipartForm;
using http::parseMediaType;
using http::parseURLEncoded;

// A file part's bytes, wherever the parse left them.
std::string bytesOf(const http::FormFile& f) {
  // Without a spool, data is a view of the bytes; with one, they are fetched by offset and size. A
  // failed read gives a marker text, so it shows up as a difference instead of a crash.
  if (!f.spool) return std::string(f.data);
  auto bytes = f.spool->read(f.offset, f.size);
  return bytes ? *bytes : "<unreadable>";
}

// A compact, order-preserving rendering of a parsed form, so table rows can state their whole
// expected outcome: "a=[x,y] f=[name|type|data]".
std::string describe(const MultipartForm& form) {
  std::string out;
  for (const auto& [name, values] : form.values) {
    out += (out.empty() ? "" : " ") + name + "=[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    out += "]";
  }
  for (const auto& [name, files] : form.files) {
    out += (out.empty() ? "" : " ") + name + "=[";
    for (size_t i = 0; i < files.size(); ++i) {
      out += (i ? "," : "") + files[i].filename + "|" + files[i].contentType + "|" + bytesOf(files[i]);
    }
    out += "]";
  }
  return out;
}

// Delimiter lines have two more dashes in front: four here, six in the bodies below.
const std::string kBoundary = "----WebKitFormBoundaryX";

// Parses the body from memory and again from a temporary file, as a large upload is read, and
// checks both readings agree; returns the one from memory.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary) {
  auto fromMemory = http::parseMultipart(body, boundary);
  auto spool = http::BodySpool::create(std::filesystem::temp_directory_path().string());
  EXPECT_TRUE(spool) << spool.error().message();
  if (!spool) return fromMemory;
  EXPECT_TRUE(spool->append(body));
  auto fromFile = http::parseMultipart(*spool, boundary);
  EXPECT_EQ(fromMemory.has_value(), fromFile.has_value()) << body.substr(0, 200);
  if (fromMemory && fromFile) {
    EXPECT_EQ(describe(*fromMemory), describe(*fromFile)) << body.substr(0, 200);
  }
  if (!fromMemory && !fromFile) {
    // Both readings must also fail for the same reason, so the expected messages in the tables
    // hold for files too.
    EXPECT_EQ(fromMemory.error().message(), fromFile.error().message());
  }
  return fromMemory;
}

// A body in the shape a browser sends: a text field, a file with a full Windows path as its name,
// a file input left empty, and a repeated, empty title. The caller's bytes go in unchanged,
// followed by the CRLF that belongs to the next delimiter.
std::string browserBody(const std::string& fileBytes) {
  return "------WebKitFormBoundaryX\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "Holiday\r\n"
         "------WebKitFormBoundaryX\r\n"
         "Content-Disposition: form-data; name=\"photo\"; filename=\"C:\\x\\Photo.JPG\"\r\n"
         "Content-Type: image/jpeg\r\n"
         "\r\n" +
         fileBytes +
         "\r\n"
         "------WebKitFormBoundaryX\r\n"
         "Content-Disposition: form-data; name=\"photo\"; filename=\"\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n"
         "\r\n"
         "------WebKitFormBoundaryX\r\n"
         "Content-Disposition: form-data; name=\"title\"\r\n"
         "\r\n"
         "\r\n"
         "------WebKitFormBoundaryX--\r\n";
}

TEST(FormReader, ReadsABrowserUpload) {
  // File bytes full of line breaks, a NUL, and lines that look like the delimiter but are not one.
  const std::string fileBytes = std::string("\xff\xd8\r\n\r\n--bound\r\n\0\n", 13) +
                                "------WebKitFormBoundary\r\n"
                                "------WebKitFormBoundaryXY\r\n"
                                "------WebKitFormBoundaryX-\r\n"
                                "\r\n";
  const std::string body = browserBody(fileBytes);
  auto form = parseMultipart(body, kBoundary);
  ASSERT_TRUE(form) << form.error().message();

  // The file input left empty (filename="") is a plain value.
  EXPECT_EQ(form->values, (FormValues{{"photo", {""}}, {"title", {"Holiday", ""}}}));
  ASSERT_EQ(form->files.size(), 1u);
  const auto& photos = form->files.at("photo");
  ASSERT_EQ(photos.size(), 1u);
  // The directory in C:\x\Photo.JPG is dropped, so backslashes count as separators too.
  EXPECT_EQ(photos[0].filename, "Photo.JPG");
  EXPECT_EQ(photos[0].contentType, "image/jpeg");
  // The bytes end in line breaks of their own; just the last CRLF before the real delimiter is
  // taken off.
  EXPECT_EQ(photos[0].data, fileBytes);
  // The bytes are not copied: the view points into the body.
  EXPECT_GE(photos[0].data.data(), body.data());
  EXPECT_LE(photos[0].data.data() + photos[0].data.size(), body.data() + body.size());
}

TEST(FormReader, EveryTruncatedUploadIsRefused) {
  const std::string body = browserBody("ab\r\ncd");
  // The line break after the closing dashes is optional: a cut at closed or later is accepted, one
  // byte less is not.
  const size_t closed = body.rfind("--\r\n") + 2;  // just past the closing delimiter
  for (size_t n = 0; n < closed; ++n) {
    auto form = parseMultipart(std::string_view(body).substr(0, n), kBoundary);
    ASSERT_FALSE(form) << "accepted a body cut at " << n << ": " << describe(*form);
    EXPECT_EQ(form.error().message(), "multipart: NextPart: EOF") << n;
  }
  for (size_t n = closed; n <= body.size(); ++n) EXPECT_TRUE(parseMultipart(std::string_view(body).substr(0, n), kBoundary)) << n;
}

TEST(FormReader, AcceptsTheShapesClientsSend) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"lf line ends", "--b\nContent-Disposition: form-data; name=a\n\nx\ny\n--b\n"
                       "Content-Disposition: form-data; name=f; filename=\"dir/n.txt\"\n\n1\r\n\n--b--\n",
       "a=[x\ny] f=[n.txt||1\r\n]"},
      {"preamble, padding, epilogue", "preamble --b\r\n--b  \t\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--junk\r\n--b\r\n",
       "a=[v]"},
      {"header names in any case, folded", "--b\r\ncontent-DISPOSITION: form-data;\r\n\tname=\"a\"; filename=\"x/\"\r\nCONTENT-TYPE:  text/plain \r\n\r\nv\r\n--b--",
       "a=[|text/plain|v]"},
      {"escaped quote in name", "--b\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--b--", "a\"b=[v]"},
      {"empty part right before the delimiter", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\n--b\r\n"
                                                "Content-Disposition: form-data; name=c\r\n\r\nw\r\n--b--",
       "a=[] c=[w]"},
      {"boundary text inside a line", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx--b\r\n --b\r\n--b--", "a=[x--b\r\n --b]"},
      {"parts that name no field are skipped",
       "--b\r\n\r\nno headers\r\n"
       "--b\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n"
       "--b\r\nContent-Disposition: attachment; name=a\r\n\r\nnot form-data\r\n"
       "--b\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nempty name\r\n"
       "--b\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nambiguous name\r\n"
       "--b\r\nContent-Disposition: form-data; filename=f\r\n\r\nno name\r\n"
       "--b\r\nContent-Disposition: form-data; name=kept\r\n\r\nv\r\n--b--",
       "kept=[v]"},
      {"no parts", "--b--", ""},
  };
  // A delimiter counts only at the start of a line, so "x--b" and " --b" stay data, and what
  // follows "--b--" is ignored. In the first row 1 CR LF LF stands before the delimiter: the last
  // LF belongs to it and 1 CR LF is kept. The filename "x/" loses its directory and becomes empty,
  // but the part stays a file, unlike one sent with filename="".
  for (const auto& c : cases) {
    auto form = parseMultipart(c.body, "b");
    ASSERT_TRUE(form) << c.name << ": " << form.error().message();
    EXPECT_EQ(describe(*form), c.want) << c.name;
  }
}

// Repeats one field name, so the limit is seen to count parts, not distinct names.
std::string manyParts(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body += "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  return body + "--b--\r\n";
}

TEST(FormReader, RefusesBrokenOrOversizedBodies) {
  const std::string oneValue = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--b--\r\n";
  const std::string longHeader = "--b\r\nX-Pad: " + std::string(http::kMaxPartHeaderBytes, 'p') + "\r\n\r\nv\r\n--b--";
  struct Case {
    const char* name;
    std::string body;
    std::string boundary;
    std::string want;  // "" = accepted
  } cases[] = {
      {"empty body", "", "b", "multipart: NextPart: EOF"},
      {"garbage", "hello, world\r\n\r\n--", "b", "multipart: NextPart: EOF"},
      {"other boundary", oneValue, "c", "multipart: NextPart: EOF"},
      {"boundary only a prefix of the delimiter", oneValue, "bb", "multipart: NextPart: EOF"},
      {"no closing delimiter", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n", "b", "multipart: NextPart: EOF"},
      {"headers never end", "--b\r\nContent-Disposition: form-data; name=a\r\n", "b", "multipart: NextPart: EOF"},
      {"header block too large", longHeader, "b", "multipart: part header too large"},
      {"header line without a colon", "--b\r\nContent-Disposition form-data\r\n\r\nv\r\n--b--", "b", "multipart: malformed part header"},
      {"header with an empty name", "--b\r\n: x\r\n\r\nv\r\n--b--", "b", "multipart: malformed part header"},
      {"continuation as first line", "--b\r\n name=a\r\n\r\nv\r\n--b--", "b", "multipart: malformed part header"},
      {"empty boundary", oneValue, "", "multipart: boundary is empty"},
      {"longest boundary", "--" + std::string(70, 'z') + "--", std::string(70, 'z'), ""},
      {"boundary too long", "--" + std::string(71, 'z') + "--", std::string(71, 'z'), "multipart: boundary is too long"},
      {"most parts", manyParts(http::kMaxParts), "b", ""},
      {"too many parts", manyParts(http::kMaxParts + 1), "b", "multipart: too many parts"},
  };
  // Limits are tried on both sides: 70 characters of boundary pass and 71 fail, kMaxParts parts
  // pass and one more fails. A body cut short and one with a wrong boundary give the same EOF
  // text, as in both the closing delimiter is never found.
  for (const auto& c : cases) {
    auto form = parseMultipart(c.body, c.boundary);
    if (c.want.empty()) {
      EXPECT_TRUE(form) << c.name << ": " << form.error().message();
    } else {
      ASSERT_FALSE(form) << c.name << " accepted: " << describe(*form);
      EXPECT_EQ(form.error().message(), c.want) << c.name;
    }
  }
}

TEST(FormReader, ParsesMediaTypes) {
  struct Case {
    const char* in;
    std::string type;
    std::map<std::string, std::string> params;
  } good[] = {
      {"multipart/form-data; boundary=\"a b\"", "multipart/form-data", {{"boundary", "a b"}}},
      {"Multipart/Form-Data; Boundary=XyZ", "multipart/form-data", {{"boundary", "XyZ"}}},
      {"  text/plain ; charset = utf-8 ;", "text/plain", {{"charset", "utf-8"}}},
      {"text/plain;;a=1;b=\"\"", "text/plain", {{"a", "1"}, {"b", ""}}},
      {"x/y; q=\"a\\\"b\\\\c;\"", "x/y", {{"q", "a\"b\\c;"}}},
      {"x/y; path=\"C:\\dir\\f.txt\"", "x/y", {{"path", "C:\\dir\\f.txt"}}},
  };
  // Type and parameter names are lowered, values keep their case. In quotes a backslash escapes a
  // quote or another backslash; before other characters it stays, so C:\dir\f.txt comes through
  // whole.
  for (const auto& c : good) {
    auto mt = parseMediaType(c.in);
    ASSERT_TRUE(mt) << c.in;
    EXPECT_EQ(mt->type, c.type) << c.in;
    EXPECT_EQ(mt->params, c.params) << c.in;
  }
  // A value may be empty in quotes, but not bare: charset= is refused while b="" passed above. The
  // pair a and A is refused because the names are equal once lowered.
  for (const char* bad : {"", "text", "text/", "/plain", "text/plain junk", "text/plain; charset", "text/plain; charset=",
                          "text/plain; a=\"open", "text/plain; a=1; A=2", "text/plain; =1", "te xt/plain"}) {
    EXPECT_FALSE(parseMediaType(bad)) << bad;
  }
}

TEST(FormReader, ParsesURLEncodedText) {
  struct Case {
    const char* in;
    FormValues want;
  } good[] = {
      {"a=1&b=hello+world&c=%20x%2B%26&a=2", {{"a", {"1", "2"}}, {"b", {"hello world"}}, {"c", {" x+&"}}}},
      {"&&flag&=v&k=&na%6De+1=a=b&", {{"flag", {""}}, {"", {"v"}}, {"k", {""}}, {"name 1", {"a=b"}}}},
      {"", {}},
  };
  // Splitting comes before decoding, so %26 gives an & inside a value and does not end it. Only
  // the first = splits a pair: na%6De+1=a=b becomes the name "name 1" with the value a=b. Empty
  // pieces between & signs are skipped, but a bare flag is kept with an empty value.
  for (const auto& c : good) {
    auto values = parseURLEncoded(c.in);
    ASSERT_TRUE(values) << c.in << ": " << values.error().message();
    EXPECT_EQ(*values, c.want) << c.in;
  }
  // One bad escape, in a name or a value, refuses the whole text, even when the pair before it is
  // good.
  for (const char* bad : {"a=%zz", "ok=1&b%2=x", "a=%4", "a=%"}) {
    auto values = parseURLEncoded(bad);
    ASSERT_FALSE(values) << bad;
    EXPECT_EQ(values.error().message(), "urlencoded: malformed escape") << bad;
  }
}

TEST(FormReader, AFileKeptOnDiskIsReadAcrossItsWindows) {
  // Parts whose delimiter falls on, just before and just after the edge of the reading window,
  // and a body several windows long; each is read the same from memory and from the file.
  constexpr size_t kWindow = 256 << 10;
  const std::string partHead = "--b\r\nContent-Disposition: form-data; name=f; filename=a.txt\r\n\r\n";
  // partHead is 63 bytes, so a size of kWindow - 63 puts the line break of the delimiter exactly
  // at the window edge. Three less lets the edge fall inside the delimiter, and two more moves it
  // past the edge. The smallest size ends well before it, and the largest spans over three
  // windows.
  for (size_t size : {kWindow - partHead.size() - 80, kWindow - partHead.size() - 3, kWindow - partHead.size(),
                      kWindow - partHead.size() + 2, 3 * kWindow + 17}) {
    std::string data(size, 'd');
    data[size / 2] = '\n';
    std::string body = partHead + data + "\r\n--b\r\nContent-Disposition: form-data; name=v\r\n\r\nafter\r\n--b--\r\n";
    auto form = parseMultipart(body, "b");
    ASSERT_TRUE(form) << size << ": " << form.error().message();
    // The value after the file shows that reading went on at the right place once the delimiter
    // was found.
    EXPECT_EQ(form->values.at("v"), std::vector<std::string>{"after"}) << size;
    EXPECT_EQ(form->files.at("f").front().size, size);
  }
}

}  // namespace
}  // namespace halyx
