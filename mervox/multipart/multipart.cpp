/*
 * Builds a form as a stream and posts it. Make prepares everything except the file's bytes as two
 * strings, so the length is known before the first byte goes out. Read then moves through the
 * stages head, file and tail, and Post hands the body to network::Do and turns the outcome into a
 * response or an error. The stage and the positions live in the object and do not go back, so a
 * body can be read through once, by one reader at a time.
 */
#include "mervox/multipart/multipart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/output.hpp"
#include "base/path.hpp"
#include "mervox/network/errors.hpp"

namespace mervox::multipart {

std::string EscapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Each of the 30 bytes gives two digits, high half first: 0xa7 becomes "a7".
std::string NewBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked for, so the loop
  // continues behind what it already has until the array is full.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness at all: nothing sensible can go on
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

// The part header as Go's multipart writer makes it: the first part opens
// with "--B", later ones with "\r\n--B"; header keys sorted.
std::string PartHeader(bool first, const std::string& boundary,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  // The line break before a later boundary belongs to the delimiter, not to the content of the
  // part before it, so values and file bytes need no line end of their own.
  std::string out = first ? "--" + boundary + "\r\n" : "\r\n--" + boundary + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

}  // namespace

base::Result<std::shared_ptr<FormBody>> FormBody::Make(
    const base::Context& ctx, const std::map<std::string, std::string>& params,
    const std::string& fullPath, const fileinfo::File* f, std::string boundary) {
  std::shared_ptr<FormBody> b(new FormBody());
  b->ctx_ = ctx;
  b->contentType_ = "multipart/form-data; boundary=" + boundary;
  bool first = true;
  // A map iterates in key order, so the fields go out sorted by name whatever order the caller
  // wrote them in: "filename" comes before "json".
  for (const auto& [name, value] : params) {
    b->head_ += PartHeader(
        first, boundary,
        {{"Content-Disposition", fmt::format("form-data; name=\"{}\"", EscapeQuotes(name))}});
    b->head_ += value;
    first = false;
  }
  // f may be null; the test for it must stay ahead of the reads of IsDir and Deleted.
  bool withFile = !fullPath.empty() && f != nullptr && !f->IsDir && !f->Deleted;
  if (withFile) {
    b->fd_ = ::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (b->fd_ < 0) return base::Error::Errno(errno, "open", fullPath);
    b->path_ = fullPath;
    b->head_ +=
        PartHeader(first, boundary,
                   {{"Content-Disposition", fmt::format("form-data; name=\"file\"; filename=\"{}\"",
                                                        EscapeQuotes(base::BaseName(fullPath)))},
                    {"Content-Type", "application/octet-stream"}});
  }
  b->tail_ = "\r\n--" + boundary + "--\r\n";
  // The file counts with the size in its record, which is not compared with the file on disk here.
  // Without fields or file and with boundary "B", head is empty and tail has 9 bytes, so the
  // length is 9.
  b->length_ = static_cast<int64_t>(b->head_.size() + b->tail_.size()) + (withFile ? f->Size : 0);
  return b;
}

FormBody::~FormBody() {
  if (fd_ >= 0) ::close(fd_);
}

// One call copies from a single source (head, current piece or tail), so it may return less than p
// holds even in mid-body. For a non-empty p, 0 means the end.
base::Result<size_t> FormBody::Read(std::span<char> p) {
  while (true) {
    switch (stage_) {
      case 0:
        if (pos_ < head_.size()) {
          size_t n = std::min(p.size(), head_.size() - pos_);
          std::memcpy(p.data(), head_.data() + pos_, n);
          pos_ += n;
          return n;
        }
        // Head and tail share pos_, so it must go back to 0 here or the start of the tail would be
        // skipped.
        stage_ = fd_ >= 0 ? 1 : 2;
        pos_ = 0;
        continue;
      case 1: {
        if (piecePos_ < pieceLen_) {
          size_t n = std::min(p.size(), pieceLen_ - piecePos_);
          std::memcpy(p.data(), piece_.data() + piecePos_, n);
          piecePos_ += n;
          return n;
        }
        // The context is checked when a piece is used up, before the next read from disk; bytes
        // already in the piece are still handed out after a cancel.
        if (base::Error e = ctx_.Err(); !e.ok()) return e;
        // The buffer is made at the first file read, so a form without a file does not take up 5
        // MiB.
        if (piece_.empty()) piece_.resize(kPieceSize);
        ssize_t n;
        do {
          n = ::read(fd_, piece_.data(), piece_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return base::Error::Errno(errno, "read", path_);
        if (n == 0) {
          stage_ = 2;
          // clear alone would keep the capacity; shrink_to_fit asks for the memory back while the
          // tail is still to be sent.
          piece_.clear();
          piece_.shrink_to_fit();
          continue;
        }
        ++pieces_;
        largestPiece_ = std::max(largestPiece_, static_cast<size_t>(n));
        pieceLen_ = static_cast<size_t>(n);
        piecePos_ = 0;
        continue;
      }
      case 2:
        if (pos_ < tail_.size()) {
          size_t n = std::min(p.size(), tail_.size() - pos_);
          std::memcpy(p.data(), tail_.data() + pos_, n);
          pos_ += n;
          return n;
        }
        stage_ = 3;
        continue;
      default:
        return size_t{0};
    }
  }
}

base::Result<std::shared_ptr<network::Response>> Post(
    const base::Context& ctx, const std::string& authToken, const std::string& url,
    const std::map<std::string, std::string>& params, const std::string& fullPath,
    const fileinfo::File* f, base::Duration timeout) {
  // A file that cannot be opened ends the call here, before any request is made and without a
  // printed line.
  auto body = FormBody::Make(ctx, params, fullPath, f);
  if (!body) return body.error();
  network::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", (*body)->ContentType()},
                 {"Authorization", "Bearer " + authToken}};
  req.body = *body;
  req.contentLength = (*body)->Length();
  req.timeout = timeout;
  auto resp = network::Do(ctx, std::move(req));
  if (!resp) {
    // A cancelled call ends with the context's own error, unprinted.
    if (base::Error c = ctx.Err(); !c.ok()) return c;
    base::Println("PostMultipart error:", resp.error().Text());
    return resp.error();
  }
  if ((*resp)->StatusCode() != 200) {
    (void)(*resp)->Close();
    return network::BadStatus((*resp)->StatusCode());
  }
  return *resp;
}

}  // namespace mervox::multipart
