/*
 * Checks that content digests, the hash text built from them and the sniffed media type come out
 * exactly as fixed here, since a hash text names content and a changed character names something
 * else. Most cases work on bytes in memory: they feed a digest, finish it, then combine it with
 * the leading bytes and a file name. The sniffing tests call the sniffer directly, and the last
 * test compares hashing from disk with the in-memory result.
 */
#include "devservice/digest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace devservice {
namespace {

// Finish must come before MakeHashText, which reads the finished digests. Only the first
// kSniffBytes go in as head, while the digest covers everything, so its size shows whether content
// goes on after the head. Shorter content is passed whole, because substr clamps the count.
std::string HashOf(std::string_view content, std::string_view name) {
  Digests d;
  d.Update(content);
  d.Finish();
  return MakeHashText(d, content.substr(0, kSniffBytes), name);
}

TEST(Digests, KnownVectorsFedInPieces) {
  Digests d;
  // Three pieces, one of them empty, must give the digests of "abc": neither the split nor an
  // empty Update may change the result.
  d.Update("a");
  d.Update("");
  d.Update("bc");
  d.Finish();
  EXPECT_EQ(d.Sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.Md5(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(d.Size(), 3);
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HashText, WorkedExampleAndNameRules) {
  // The media type is escaped: in "text/plain; charset=utf-8" the slash and the equals sign each
  // become an underscore, "; " becomes a single one, and the hyphen stays.
  EXPECT_EQ(HashOf("abc", "a.txt"),
            "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
            "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt");
  // Of the name only the extension counts, in lower case, so a.TXT and b.txt give one text.
  EXPECT_EQ(HashOf("abc", "a.TXT"), HashOf("abc", "b.txt"));
  EXPECT_NE(HashOf("abc", "a.txt"), HashOf("abc", "a.md"));
  // A numeric extension leaves no trace; .mp4 stays.
  EXPECT_EQ(HashOf("abc", "log.1"), HashOf("abc", "log"));
  EXPECT_TRUE(HashOf("abc", "log.001").ends_with("text_plain_charset_utf-8"));
  EXPECT_TRUE(HashOf("abc", "video.mp4").ends_with(".mp4"));
  // The only dot is in the directory part, so there is no extension to append.
  EXPECT_TRUE(HashOf("abc", "dir.d/name").ends_with("utf-8"));
  // Empty content gives the empty text whatever the name, and ParseHashText rejects that text, so
  // callers must handle it before parsing.
  EXPECT_EQ(HashOf("", "empty.txt"), "");
}

TEST(HashText, ParseTable) {
  const std::string good =
      "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3_text_plain_charset_utf-8.txt";
  auto h = ParseHashText(good);
  // Stops the test here on failure, since the lines below dereference the result.
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(h->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(h->size, 3);
  EXPECT_EQ(h->rest, "text_plain_charset_utf-8.txt");
  const char* bad[] = {
      "",
      "v2_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3_x",
      // upper-case hex
      "v1_sha256_BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3_x",
      // short digest
      "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3_x",
      // no size
      "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72__x",
      // nothing after the size
      "v1_sha256_ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad_md5_"
      "900150983cd24fb0d6963f7d28e17f72_3",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseHashText(b).ok()) << b;
}

// The agent's table: the media type in a hash text made here must be the one
// the agent finds for the same bytes.
TEST(Sniff, SignatureTable) {
  using namespace std::string_literals;
  // Rows with NUL bytes need the s suffix: a plain literal would end at the first NUL, leaving the
  // MP4 row empty and sniffed as text. Some literals are split because a hex escape takes every
  // hex digit after it, such as the E and F of "ELF".
  const std::pair<std::string, std::string> cases[] = {
      {"hello\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9", "text/plain; charset=utf-8"},
      {"caf\xE9", "application/octet-stream"},       // Latin-1 is not UTF-8
      {"\xC0\xAF", "application/octet-stream"},      // overlong
      {"\xED\xA0\x80", "application/octet-stream"},  // surrogate
      {"a\x00b"s, "application/octet-stream"},
      {"\x7F"
       "ELF\x02\x01\x01\x00"s,
       "application/octet-stream"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"\xEF\xBB\xBF<p>hi</p>", "text/html; charset=utf-8"},
      {"<htmlx", "text/plain; charset=utf-8"},
      {"<html>\xE9", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"{\"a\": [1, 2.5e3, true, null, \"x\\u00e9\"]}", "application/json"},
      {"[]", "application/json"},
      {"{\"a\": 1} trailing", "text/plain; charset=utf-8"},
      {"[1, 2", "text/plain; charset=utf-8"},
      {"123", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A"
       "rest"s,
       "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04"
       "zip"s,
       "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/gzip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "application/octet-stream"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wav"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/x-msvideo"},
      {"FORM\x10\x00\x00\x00"
       "AIFF"s,
       "application/octet-stream"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"s,
       "video/quicktime"},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       "image/heic"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64\0\0"s, "audio/mpeg"},
      {"OggS\0\x02"s + std::string(22, '\0') + "\x01vorbis", "audio/ogg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"\x00\x61\x73\x6D\x01"s, "application/octet-stream"},
  };
  // Each row is passed as complete content, which is why the unclosed "[1, 2" is plain text and
  // not JSON.
  for (const auto& [data, want] : cases) EXPECT_EQ(SniffMediaType(data, false), want) << want;
  // Only the first bytes count.
  EXPECT_EQ(SniffMediaType(std::string(kSniffBytes, 'a') + "\x01", false),
            "text/plain; charset=utf-8");
  // Here the control byte is at index 3071, the last one inside the sample; in the case above it
  // is at 3072, just outside.
  EXPECT_EQ(SniffMediaType(std::string(kSniffBytes - 1, 'a') + "\x01", false),
            "application/octet-stream");
}

TEST(Sniff, ContentThatGoesOnAfterTheSample) {
  // A character or a JSON document cut by the sample's end counts when the
  // content goes on, not when it really ends there.
  std::string text = std::string(kSniffBytes - 1, 'a') + "\xE2\x82\xAC";
  // The sample holds 3071 letters and only the first byte of a three-byte character.
  EXPECT_EQ(SniffMediaType(text.substr(0, kSniffBytes), true), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffMediaType(text.substr(0, kSniffBytes), false), "application/octet-stream");
  std::string json = "{\"items\": [";
  while (json.size() < kSniffBytes + 100) json += "{\"n\": 12345},";
  EXPECT_EQ(SniffMediaType(json.substr(0, kSniffBytes), true), "application/json");
  // 40 bytes end inside the third array element, and with truncated false that is an unfinished
  // document.
  EXPECT_EQ(SniffMediaType(json.substr(0, 40), false), "text/plain; charset=utf-8");
  // The hash text of a long file is made with the cut in mind.
  EXPECT_TRUE(HashOf(json, "x.json").ends_with("_application_json.json")) << HashOf(json, "x.json");
  // All 40 bytes fit in the head, so nothing goes on after it, and the .json extension does not
  // make the type JSON.
  EXPECT_TRUE(HashOf(json.substr(0, 40), "x.json").ends_with("_text_plain_charset_utf-8.json"));
}

TEST(DigestFile, MatchesTheTextOfTheBytes) {
  char path[] = "/tmp/tw-digest-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content(200000, 'x');
  // One differing byte far beyond the sample makes the digests depend on position, so pieces read
  // in the wrong order would show.
  content[150000] = '\n';
  ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  auto d = DigestFile(path, "big.LOG");
  // Removed before the assertions, so a failing one leaves no file behind.
  unlink(path);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  // The extension comes from the name passed in, lower-cased, not from the temporary path.
  EXPECT_EQ(d->hashText, HashOf(content, "big.log"));
  EXPECT_EQ(d->size, 200000);
  EXPECT_EQ(d->sha256, Sha256Hex(content));
  EXPECT_FALSE(DigestFile("/nonexistent/x", "x").ok());
}

}  // namespace
}  // namespace devservice
