// devservice/multipart: a streaming reader of multipart/form-data bodies.
//
// The body is fed in pieces of any size as it comes off the connection; the
// reader hands each part's header and then its bytes to a handler, never
// holding more than a boundary's length of a part in memory, so a file part
// of any size goes straight to disk. Limits on header size and part count
// keep a hostile body from growing memory. One reader per body; not
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace devservice {

struct PartHeader {
  std::string name;                     // the form field name
  std::optional<std::string> fileName;  // set for a file part
  std::string contentType;              // empty when the part names none
};

class PartHandler {
 public:
  virtual ~PartHandler() = default;
  // An error from a handler stops the reader and is returned by Feed.
  virtual base::Error OnPartBegin(const PartHeader& h) = 0;
  virtual base::Error OnPartData(std::string_view bytes) = 0;
  virtual base::Error OnPartEnd() = 0;
};

// The boundary of a Content-Type "multipart/form-data; boundary=...".
base::Result<std::string> BoundaryFromContentType(std::string_view contentType);

class MultipartReader {
 public:
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr int kMaxParts = 64;

  MultipartReader(std::string boundary, PartHandler& handler);

  base::Error Feed(std::string_view bytes);
  // The body has ended: an error unless the closing boundary was seen.
  base::Error Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kEpilogue, kFailed };
  base::Error Step(bool& progressed);
  base::Error ParseHeaders(std::string_view block, PartHeader& out);
  base::Error Fail(base::Error e);

  std::string delimiter_;  // "\r\n--" + boundary
  PartHandler& handler_;
  State state_ = State::kPreamble;
  std::string pending_;  // bytes not yet handed on
  int parts_ = 0;
};

}  // namespace devservice
