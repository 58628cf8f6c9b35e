/*
 * Builds error values and answers questions about them by walking their chain of causes. Each
 * non-empty Error points to an immutable, shared Rep; wrapping makes a new Rep whose cause is the
 * old one, so copies and wrappers share what they hold. Identity is the address of a Rep, which is
 * why the fixed context errors are created once.
 */
#include "base/error.hpp"

#include <cctype>
#include <cstring>

namespace base {

Error::Error(ErrorKind kind, std::string text)
    : rep_(std::make_shared<const Rep>(Rep{kind, std::move(text), 0, nullptr})) {}

Error::Error(ErrorKind kind, std::string text, int errnum)
    : rep_(std::make_shared<const Rep>(Rep{kind, std::move(text), errnum, nullptr})) {}

static ErrorKind KindOfErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ErrorKind::Permission;
    case ENOENT:
      return ErrorKind::NotFound;
    case EEXIST:
      return ErrorKind::Exists;
    case EINVAL:
      return ErrorKind::Invalid;
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ETIMEDOUT:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ECONNABORTED:
    case EADDRNOTAVAIL:
      return ErrorKind::Transport;
    default:
      return ErrorKind::Generic;
  }
}

// With "open" and "/x" the text starts "open /x: "; with both empty it is the system text alone.
// Even err 0 gives a non-empty error.
Error Error::Errno(int err, std::string_view op, std::string_view path) {
  std::string text;
  if (!op.empty()) {
    text += op;
    if (!path.empty()) {
      text += ' ';
      text += path;
    }
    text += ": ";
  } else if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += ErrnoText(err);
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{KindOfErrno(err), std::move(text), err, nullptr});
  return e;
}

Error Error::Wrap(std::string text) const { return Wrap(std::move(text), Kind()); }

Error Error::Wrap(std::string text, ErrorKind kind) const {
  // Wrapping an empty error still yields an error, so its kind must not stay None.
  if (kind == ErrorKind::None) kind = ErrorKind::Generic;
  Error e;
  e.rep_ = std::make_shared<const Rep>(Rep{kind, std::move(text), 0, rep_});
  return e;
}

Error Error::Prefix(std::string_view prefix) const {
  std::string text(prefix);
  text += ": ";
  text += Text();
  return Wrap(std::move(text));
}

// The reference points into the shared Rep, so it is valid while some copy of the error keeps that
// Rep alive.
const std::string& Error::Text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

// Wrap stores 0 in the new Rep, so the walk passes over wrappers until it meets a recorded number.
int Error::Errnum() const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r->errnum) return r->errnum;
  return 0;
}

Error Error::Cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // An empty target has no Rep to look for, so it matches just an empty error.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r == target.rep_.get()) return true;
  return false;
}

// An empty error has no chain to walk, so the answer is false for it even when asked about None.
bool Error::IsKind(ErrorKind kind) const {
  for (const Rep* r = rep_.get(); r; r = r->cause.get())
    if (r->kind == kind) return true;
  return false;
}

std::string ErrnoText(int err) {
  // Go's texts are glibc's with a lower-case first letter, but for a few.
  switch (err) {
    case 0:
      return "errno 0";
    case ETIMEDOUT:
      return "connection timed out";
    case EAGAIN:
      return "resource temporarily unavailable";
    default:
      break;
  }
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused, so read s and not buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // A capital second letter marks an abbreviation, so a text starting with "RPC" would keep its
  // first letter.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1]))))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

const Error& Canceled() {
  // Never freed, so it stays usable while other static objects are destroyed at exit.
  static const Error* e = new Error(ErrorKind::Cancelled, "context canceled");
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(ErrorKind::Deadline, "context deadline exceeded");
  return *e;
}

}  // namespace base
