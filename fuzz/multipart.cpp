// devservice's streaming reader of multipart/form-data bodies.
//
// The first byte chooses the size of the pieces the body is fed in, the next
// line is the request's Content-Type, the rest is the body. Invariants: the
// handler sees a well-formed sequence (data only inside a part, parts not
// nested, at most the part limit); the body fed whole and fed in pieces gives
// the same parts and the same outcome.
#include <algorithm>
#include <string>
#include <vector>

#include "devservice/multipart.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

struct Part {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;
  std::string data;
  bool ended = false;
  bool operator==(const Part&) const = default;
};

class Collect : public devservice::PartHandler {
 public:
  base::Error OnPartBegin(const devservice::PartHeader& h) override {
    FUZZ_CHECK(parts.empty() || parts.back().ended, "parts are not nested");
    parts.push_back(Part{h.name, h.fileName, h.contentType, {}, false});
    FUZZ_CHECK(parts.size() <= static_cast<size_t>(devservice::MultipartReader::kMaxParts),
               "the part limit holds");
    return {};
  }
  base::Error OnPartData(std::string_view bytes) override {
    FUZZ_CHECK(!parts.empty() && !parts.back().ended, "data only inside a part");
    parts.back().data.append(bytes);
    return {};
  }
  base::Error OnPartEnd() override {
    FUZZ_CHECK(!parts.empty() && !parts.back().ended, "a part ends once");
    parts.back().ended = true;
    return {};
  }
  std::vector<Part> parts;
};

struct Outcome {
  std::vector<Part> parts;
  bool ok = false;
};

Outcome Run(const std::string& boundary, std::string_view body, size_t piece) {
  Collect c;
  devservice::MultipartReader r(boundary, c);
  base::Error err;
  for (size_t at = 0; at < body.size() && !err; at += piece)
    err = r.Feed(body.substr(at, piece));
  if (!err) err = r.Finish();
  return Outcome{std::move(c.parts), !err};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(fuzz::View(data, size));
  const size_t piece = 1 + in.Byte();
  auto boundary = devservice::BoundaryFromContentType(in.Line());
  if (!boundary.ok()) return 0;
  const std::string_view body = in.Rest();
  Outcome whole = Run(*boundary, body, std::max<size_t>(body.size(), 1));
  Outcome pieces = Run(*boundary, body, piece);
  FUZZ_CHECK(whole.ok == pieces.ok, "the outcome does not depend on the pieces");
  if (whole.ok) FUZZ_CHECK(whole.parts == pieces.parts, "the parts do not depend on the pieces");
  return 0;
}
