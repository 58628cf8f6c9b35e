// base/mediatype: content-based media-type detection from a file's first
// bytes.
//
// Deterministic by design: a fixed signature table, so that the same bytes
// give the same media type on every device and with every build (the media
// type is part of the hash text of every file, made by the agent and by the
// development service alike). Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The detector looks at no more than this many bytes.
inline constexpr size_t kSniffLen = 3072;

// The media type of a sample (the first bytes of a file, at most kSniffLen;
// longer samples are cut). truncated tells that the file goes on after the
// sample, so a multi-byte character or a JSON document cut at its end still
// counts. Gives "text/plain; charset=utf-8" for ASCII or UTF-8 text and
// "application/octet-stream" for content that matches nothing.
std::string MediaType(std::string_view sample, bool truncated);

// True when the sample is text: valid UTF-8 (a sequence cut at the end counts
// when truncated) without binary control bytes.
bool IsText(std::string_view sample, bool truncated);

}  // namespace base
