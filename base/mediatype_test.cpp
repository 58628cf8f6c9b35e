/*
 * Checks MediaType and IsText against literal byte strings. The table passes whole samples with
 * truncated false; the second test moves the cut around kSniffLen and flips truncated; the last
 * calls IsText directly, where no signature can decide first. The tests share no state and can run
 * in any order.
 */
#include "base/mediatype.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

using std::string_literals::operator""s;

// Neighbouring rows often share their first bytes and part later: RIFF files by the tag at offset
// 8, ftyp files by the brand at offset 8, OggS by whether a codec name follows. A row with only
// the shared part, such as "\xFF\xD8" without the third JPEG byte, must fall through to the
// generic type.
TEST(MediaType, SignatureTable) {
  struct Case {
    // Must be a std::string: many samples hold zero bytes, and the s suffix takes the literal's
    // full length where a C string would end at the first zero. Some literals are split after an
    // escape such as "\x20" because a hex escape swallows the hex digits that follow it, and the
    // "f" of "ftyp" is one.
    std::string sample;
    const char* want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"GIF87a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wav"},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3"s, "application/pdf"},
      {"PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"PK\x05\x06\0\0\0\0"s, "application/zip"},
      {"\x1f\x8b\x08\0\0\0\0\0"s, "application/gzip"},
      {"\0\0\0\x20"
       "ftypisom\0\0\x02\0isomiso2"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"s,
       "video/quicktime"},
      {"\0\0\0\x18"
       "ftypheic\0\0\0\0mif1heic"s,
       "image/heic"},
      {"\0\0\0\x1c"
       "ftypM4A \0\0\0\0"s,
       "audio/mp4"},
      {"ID3\x04\0\0\0\0\0\0"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64\0\0"s, "audio/mpeg"},
      {"OggS\0\x02\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01vorbis"s, "audio/ogg"},
      {"OggS\0\x02"s, "application/ogg"},
      {"<!DOCTYPE html>\n<html>"s, "text/html; charset=utf-8"},
      {"  \n<HTML lang=en>"s, "text/html; charset=utf-8"},
      {"\xEF\xBB\xBF<p>hi</p>"s, "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?><a/>"s, "text/xml; charset=utf-8"},
      {"{\"a\": [1, 2.5e3, true, null, \"x\\u00e9\"]}"s, "application/json"},
      {"[]"s, "application/json"},
      {"abc"s, "text/plain; charset=utf-8"},
      {"line one\r\nline two\ttab\x1b[0m\n"s, "text/plain; charset=utf-8"},
      {"gr\xC3\xBC\xC3\x9F dich \xE2\x82\xAC \xF0\x9F\x98\x80"s, "text/plain; charset=utf-8"},
      {"{\"a\": 1} trailing"s, "text/plain; charset=utf-8"},
      {"{\"a\" 1}"s, "text/plain; charset=utf-8"},
      {"<author>x</author>"s, "text/plain; charset=utf-8"},
      {"123"s, "text/plain; charset=utf-8"},
      {"a\0b"s, "application/octet-stream"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"caf\xE9"s, "application/octet-stream"},       // Latin-1, not UTF-8
      {"\xC0\xAF"s, "application/octet-stream"},      // overlong
      {"\xED\xA0\x80"s, "application/octet-stream"},  // surrogate
      {"\xFF\xFE"
       "a\0b\0"s,
       "application/octet-stream"},  // UTF-16
      {"\xFF\xD8"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaType(c.sample, false), c.want) << c.sample;
}

TEST(MediaType, CutAtTheSampleLength) {
  // A multi-byte character cut by the end of the sample still counts as text
  // when the file goes on, but not in a file that really ends there.
  std::string text(kSniffLen - 1, 'a');
  text += "\xE2\x82\xAC";  // three bytes, the first inside the sample
  // The text is kSniffLen + 2 bytes long, so cutting it at kSniffLen leaves a lone \xE2 at the
  // end. The detector's own cut here and the caller's cut on the next line must give the same
  // answer.
  EXPECT_EQ(MediaType(text, true), "text/plain; charset=utf-8");
  EXPECT_EQ(MediaType(text.substr(0, kSniffLen), true), "text/plain; charset=utf-8");
  EXPECT_EQ(MediaType(text.substr(0, kSniffLen), false), "application/octet-stream");

  // Only the first kSniffLen bytes are looked at.
  std::string late(kSniffLen, 'a');
  // The zero bytes start at offset kSniffLen. Inside the sample they would make it binary, as
  // "a\0b" does in the table, so a text answer shows they were not read.
  late += std::string(10, '\0');
  EXPECT_EQ(MediaType(late, false), "text/plain; charset=utf-8");

  // A JSON document cut short is JSON when the file goes on.
  std::string json = "{\"items\": [";
  while (json.size() < kSniffLen + 100) json += "{\"name\": \"x\", \"n\": 12345},";
  EXPECT_EQ(MediaType(json, true), "application/json");
  // The first 40 bytes end inside a key of the second array element. With truncated false that is
  // a broken document, so it drops back to plain text.
  EXPECT_EQ(MediaType(json.substr(0, 40), false), "text/plain; charset=utf-8");
}

TEST(MediaType, IsText) {
  // An empty file counts as text.
  EXPECT_TRUE(IsText("", false));
  // ESC is let through, so terminal colour codes don't turn a log into binary content; the
  // vertical tab on the next line is refused.
  EXPECT_TRUE(IsText("\t\n\f\r\x1b", false));
  EXPECT_FALSE(IsText("\x0b", false));
  // \x80 is a continuation byte with no lead byte before it, so this is not UTF-8 whatever \x7f
  // counts as.
  EXPECT_FALSE(IsText("\x7f\x80", false));
  EXPECT_TRUE(IsText("\xF4\x8F\xBF\xBF", false));   // U+10FFFF
  EXPECT_FALSE(IsText("\xF4\x90\x80\x80", false));  // above U+10FFFF
  // \xF0 announces four bytes and two are there, so the verdict hangs on truncated alone.
  EXPECT_TRUE(IsText("ab\xF0\x9F", true));
  EXPECT_FALSE(IsText("ab\xF0\x9F", false));
}

}  // namespace
}  // namespace base
