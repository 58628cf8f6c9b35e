/*
 * Runs the multipart reader against a handler that records what it is given, then compares the
 * record with bodies built in the tests. One sample body is fed whole, cut in two at each position
 * and byte by byte, since the result must not depend on how the input is split. Other tests cover
 * the size of the pieces handed on, the text around the parts, malformed bodies, errors from the
 * handler and the boundary's own parsing. A base::Error is true when it holds an error, so
 * ASSERT_FALSE on Feed or Finish means success.
 */
#include "devservice/multipart.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace devservice {
namespace {

struct Part {
  PartHeader h;
  std::string data;
  bool ended = false;
};

// Relies on the reader's call order: data and end go to parts.back(), which exists only after
// OnPartBegin.
class Collect : public PartHandler {
 public:
  base::Error OnPartBegin(const PartHeader& h) override {
    parts.push_back(Part{h, {}, false});
    return {};
  }
  base::Error OnPartData(std::string_view b) override {
    // Turns an empty data call into a failed Feed, so each test using this handler also checks
    // that the reader makes none.
    if (b.empty()) return base::Error::New("empty data call");
    parts.back().data.append(b);
    maxPiece = std::max(maxPiece, b.size());
    return {};
  }
  base::Error OnPartEnd() override {
    parts.back().ended = true;
    return {};
  }
  std::vector<Part> parts;
  size_t maxPiece = 0;
};

const std::string kB = "XyZ0123456789abcdef";

// The third part's data holds a line that starts like a delimiter and ends with a line break of
// its own. Only the last "\r\n" before the boundary belongs to the delimiter, so that earlier
// break must stay in the data.
std::string Body() {
  return "--" + kB +
         "\r\n"
         "Content-Disposition: form-data; name=\"json\"\r\n\r\n"
         "{\"a\":1}\r\n--" +
         kB +
         "\r\n"
         "Content-Disposition: form-data; name=\"filename\"\r\n\r\n"
         "a \"b\".txt\r\n--" +
         kB +
         "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"
         "line1\r\n--not the boundary\r\n\r\n--" +
         kB + "--\r\n";
}

void ExpectParts(const std::vector<Part>& parts) {
  // Guards the indexing below. A failed ASSERT leaves only this function, and the calling test
  // goes on.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].h.name, "json");
  EXPECT_FALSE(parts[0].h.fileName);
  EXPECT_EQ(parts[0].data, "{\"a\":1}");
  EXPECT_EQ(parts[1].h.name, "filename");
  EXPECT_EQ(parts[1].data, "a \"b\".txt");
  EXPECT_EQ(parts[2].h.name, "file");
  ASSERT_TRUE(parts[2].h.fileName);
  EXPECT_EQ(*parts[2].h.fileName, "a \"b\".txt");
  EXPECT_EQ(parts[2].h.contentType, "application/octet-stream");
  EXPECT_EQ(parts[2].data, "line1\r\n--not the boundary\r\n");
  for (const Part& p : parts) EXPECT_TRUE(p.ended);
}

TEST(Multipart, SplitAtEveryPosition) {
  const std::string body = Body();
  // Both ends are included, so an empty first piece and an empty second one are tried too.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    Collect c;
    MultipartReader r(kB, c);
    ASSERT_FALSE(r.Feed(std::string_view(body).substr(0, cut))) << cut;
    ASSERT_FALSE(r.Feed(std::string_view(body).substr(cut))) << cut;
    ASSERT_FALSE(r.Finish()) << cut;
    ExpectParts(c.parts);
  }
}

TEST(Multipart, ByteByByteAndLargeFilePartsStream) {
  {
    Collect c;
    MultipartReader r(kB, c);
    // The view points at the loop variable and is good for this call only; the reader copies the
    // byte into its buffer.
    for (char ch : Body()) ASSERT_FALSE(r.Feed(std::string_view(&ch, 1)));
    ASSERT_FALSE(r.Finish());
    ExpectParts(c.parts);
  }
  // 3 MiB in 64 KiB pieces: handed on as it comes, never held whole.
  std::string big(3 << 20, 'q');
  std::string body = "--" + kB +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\n" +
                     big + "\r\n--" + kB + "--";
  Collect c;
  MultipartReader r(kB, c);
  for (size_t i = 0; i < body.size(); i += 65536)
    ASSERT_FALSE(r.Feed(std::string_view(body).substr(i, 65536)));
  ASSERT_FALSE(r.Finish());
  ASSERT_EQ(c.parts.size(), 1u);
  EXPECT_EQ(c.parts[0].data.size(), big.size());
  // The delimiter is kB.size() + 4 = 23 bytes, so at most 22 held-back bytes join a 65536-byte
  // piece. A reader that gathered the whole part first would hand on 3 MiB and fail here.
  EXPECT_LE(c.maxPiece, 65536u + kB.size() + 4);
}

TEST(Multipart, PreambleEpilogueAndEmptyParts) {
  // Part "e" has no data: the line break after its blank line already belongs to the next
  // delimiter. The boundary after it is padded with two blanks, and the one in the epilogue must
  // not open a third part.
  std::string body = "preamble\r\n--" + kB +
                     "\r\nContent-Disposition: form-data; name=\"e\"\r\n\r\n\r\n--" + kB +
                     "  \r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" + kB +
                     "--\r\nepilogue --" + kB;
  Collect c;
  MultipartReader r(kB, c);
  ASSERT_FALSE(r.Feed(body));
  ASSERT_FALSE(r.Finish());
  ASSERT_EQ(c.parts.size(), 2u);
  EXPECT_EQ(c.parts[0].data, "");
  EXPECT_EQ(c.parts[1].data, "v");
  // Only the closing boundary: a form of no parts.
  Collect none;
  MultipartReader r2(kB, none);
  // The body starts right at the boundary, which is found only because the reader puts a line
  // break in front of it.
  ASSERT_FALSE(r2.Feed("--" + kB + "--\r\n"));
  ASSERT_FALSE(r2.Finish());
  EXPECT_TRUE(none.parts.empty());
}

TEST(Multipart, Errors) {
  const std::string open = "--" + kB + "\r\n";
  struct {
    const char* name;
    std::string body;
    bool feedFails;  // else Finish fails
  } cases[] = {
      {"no closing boundary", open + "Content-Disposition: form-data; name=\"a\"\r\n\r\nv", false},
      {"empty body", "", false},
      {"no disposition", open + "Content-Type: text/plain\r\n\r\nv\r\n--" + kB + "--", true},
      {"not form-data",
       open + "Content-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--" + kB + "--", true},
      {"no name",
       open + "Content-Disposition: form-data; filename=\"a\"\r\n\r\nv\r\n--" + kB + "--", true},
      {"unclosed quote",
       open + "Content-Disposition: form-data; name=\"a\r\n\r\nv\r\n--" + kB + "--", true},
      {"header line without colon", open + "garbage\r\n\r\nv\r\n--" + kB + "--", true},
      {"junk after boundary", "--" + kB + "junk\r\n", true},
      {"header too large", open + "X: " + std::string(MultipartReader::kMaxHeaderBytes + 10, 'h'),
       true},
  };
  // Malformed input must fail in Feed, while a body that merely stops early passes Feed and fails
  // in Finish. The oversized header has no blank line, so it is refused while the reader still
  // waits for the header's end.
  for (const auto& c : cases) {
    Collect col;
    MultipartReader r(kB, col);
    base::Error feed = r.Feed(c.body);
    if (c.feedFails) {
      EXPECT_TRUE(feed) << c.name;
      EXPECT_TRUE(feed.IsKind(base::ErrorKind::Data)) << c.name;
    } else {
      EXPECT_FALSE(feed) << c.name;
      EXPECT_TRUE(r.Finish()) << c.name;
    }
  }
  // Too many parts.
  std::string many;
  // The loop runs from 0 to 64 and so makes 65 parts, one more than allowed.
  for (int i = 0; i <= MultipartReader::kMaxParts; ++i)
    many += "--" + kB + "\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  Collect col;
  MultipartReader r(kB, col);
  EXPECT_TRUE(r.Feed(many));
}

TEST(Multipart, HandlerErrorStopsTheReader) {
  struct Refuse : Collect {
    base::Error OnPartBegin(const PartHeader&) override { return base::Error::New("no thanks"); }
  } h;
  MultipartReader r(kB, h);
  base::Error err = r.Feed(Body());
  ASSERT_TRUE(err);
  // The handler's error comes back unchanged, without the "multipart: " prefix of the reader's own
  // errors. After it the reader stays failed, so even Finish reports an error.
  EXPECT_EQ(err.Text(), "no thanks");
  EXPECT_TRUE(r.Feed("more"));
  EXPECT_TRUE(r.Finish());
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(*BoundaryFromContentType("multipart/form-data; boundary=abc"), "abc");
  // The type matches in any letter case, and the quotes keep the blank and the ';' inside the
  // value.
  EXPECT_EQ(*BoundaryFromContentType("Multipart/Form-Data; charset=x; boundary=\"a b;c\""),
            "a b;c");
  EXPECT_FALSE(BoundaryFromContentType("application/json").ok());
  EXPECT_FALSE(BoundaryFromContentType("multipart/form-data").ok());
  EXPECT_FALSE(BoundaryFromContentType("multipart/form-data; boundary=").ok());
  // One character over the limit of 70.
  EXPECT_FALSE(
      BoundaryFromContentType("multipart/form-data; boundary=" + std::string(71, 'b')).ok());
  EXPECT_FALSE(BoundaryFromContentType("").ok());
}

}  // namespace
}  // namespace devservice
