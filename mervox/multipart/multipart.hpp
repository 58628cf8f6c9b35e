// mervox/multipart: the engine's one way of sending a form to the service.
//
// Post sends a multipart/form-data POST (RFC 7578) with the service's bearer
// token: the caller's text fields and, when a local file goes along, its
// content as the part "file", streamed in pieces of 5 MiB so a file of any
// size passes without being held in memory. The request declares its exact
// length in advance. Post hands back the response only for status 200; any
// other status fails with "bad status: <code> <reason>" (the body is closed).
// Quotes, backslashes and line breaks in field names and in the file name are
// escaped, so a name can never end its header early.
// Thread-safe: calls are independent of each other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/http_client.hpp"

namespace mervox::multipart {

inline constexpr size_t kPieceSize = 5 * 1024 * 1024;

// Escapes a field name or file name for a quoted Content-Disposition value:
// \ and " get a backslash, CR and LF become %0D and %0A.
std::string EscapeQuotes(std::string_view s);

// A fresh random boundary of 60 hexadecimal digits.
std::string NewBoundary();

// The body of one form: head (field parts and the file part's header), the
// file's bytes, tail (the closing boundary). Reading it reads the file in
// pieces of at most kPieceSize; between pieces it checks the context.
class FormBody : public network::Reader {
 public:
  // Builds the form. A file goes along when fullPath is not empty and f is
  // neither a folder nor deleted; it is opened here (an open failure is
  // returned) and its declared size is f->Size.
  static base::Result<std::shared_ptr<FormBody>> Make(
      const base::Context& ctx, const std::map<std::string, std::string>& params,
      const std::string& fullPath, const fileinfo::File* f, std::string boundary = NewBoundary());
  ~FormBody() override;

  base::Result<size_t> Read(std::span<char> p) override;

  const std::string& ContentType() const { return contentType_; }
  int64_t Length() const { return length_; }
  const std::string& Head() const { return head_; }
  const std::string& Tail() const { return tail_; }
  bool HasFile() const { return fd_ >= 0; }
  // The largest single read from the file and the number of reads (for tests).
  size_t LargestPiece() const { return largestPiece_; }
  int Pieces() const { return pieces_; }

 private:
  FormBody() = default;
  base::Context ctx_ = base::Context::Background();
  std::string contentType_, head_, tail_, path_;
  int fd_ = -1;
  int64_t length_ = 0;
  int stage_ = 0;  // 0 head, 1 file, 2 tail, 3 done
  size_t pos_ = 0;
  std::vector<char> piece_;
  size_t pieceLen_ = 0, piecePos_ = 0;
  size_t largestPiece_ = 0;
  int pieces_ = 0;
};

// Sends the form. authToken is the service token; url the route's address.
// timeout > 0 bounds the whole exchange, until the answer's body is read or
// closed ("i/o timeout", on the context's clock); 0 is no limit, for callers
// whose transfers may take long and that watch them otherwise.
base::Result<std::shared_ptr<network::Response>> Post(
    const base::Context& ctx, const std::string& authToken, const std::string& url,
    const std::map<std::string, std::string>& params, const std::string& fullPath,
    const fileinfo::File* f, base::Duration timeout = base::Duration::zero());

}  // namespace mervox::multipart
