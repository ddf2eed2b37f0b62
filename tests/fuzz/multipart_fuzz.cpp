// Any bytes as an upload: the first line is the request's Content-Type (its boundary parameter is
// the boundary, or the whole line when it has none), the rest is the body. Reading either never
// crashes; a body that reads gives named parts that lie within it, a field's files in body order,
// no more bytes than the body holds, file names without a path, and no more parts than allowed.
// The same body kept in a temporary file (as a large upload is) reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/body_spool.hpp"
#include "platform/http/form_reader.hpp"

namespace {

using namespace halyx;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view contentType = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  std::string_view boundary = contentType;
  auto mediaType = http::parseMediaType(contentType);
  if (mediaType) {
    check(mediaType->type.find('/') != std::string::npos);
    if (auto b = mediaType->params.find("boundary"); b != mediaType->params.end()) boundary = b->second;
  }

  auto form = http::parseMultipart(body, boundary);
  {
    auto kept = http::BodySpool::create("/tmp");
    check(kept && kept->append(body));
    auto fromFile = http::parseMultipart(*kept, boundary);
    check(fromFile.has_value() == form.has_value());
    if (!form) check(fromFile.error().message() == form.error().message());
    if (form) {
      check(fromFile->values == form->values && fromFile->files.size() == form->files.size());
      for (const auto& [name, files] : form->files) {
        const auto& other = fromFile->files.at(name);
        check(other.size() == files.size());
        for (size_t i = 0; i < files.size(); ++i)
          check(other[i].offset == static_cast<uint64_t>(files[i].data.data() - body.data()) &&
                other[i].size == files[i].data.size() && other[i].filename == files[i].filename);
      }
    }
  }
  if (!form) return 0;
  size_t parts = 0, bytes = 0;
  for (const auto& [name, values] : form->values) {
    check(!name.empty());
    for (const auto& v : values) bytes += v.size();
    parts += values.size();
  }
  const char* lastEnd = nullptr;  // files of one field come in body order
  for (const auto& [name, files] : form->files) {
    check(!name.empty());
    lastEnd = nullptr;
    for (const auto& f : files) {
      check(f.filename.find_first_of("/\\") == std::string::npos);
      check(f.data.data() >= body.data() && f.data.data() + f.data.size() <= body.data() + body.size());
      check(!lastEnd || f.data.data() >= lastEnd);
      lastEnd = f.data.data() + f.data.size();
      bytes += f.data.size();
    }
    parts += files.size();
  }
  check(parts <= http::kMaxParts && bytes <= body.size());
  return 0;
}
