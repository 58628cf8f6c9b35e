#include "mervox/download/item_list_reader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/json.hpp"
#include "base/select.hpp"
#include "base/timer.hpp"
#include "mervox/download/deliver.hpp"
#include "mervox/network/stall_watchdog.hpp"

namespace mervox::download {

namespace {

constexpr size_t kMaxRecord = 16 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error DataError(std::string text) {
  return base::Error(base::ErrorKind::Data, std::move(text));
}

// Writes to a duplicate of a descriptor of its own, closed with the writer:
// after a stall the watchdog's copy task may still write for a moment, and
// must never write to a descriptor number that has been reused meanwhile.
class OwnFdWriter : public network::Writer {
 public:
  explicit OwnFdWriter(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  ~OwnFdWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnFdWriter(const OwnFdWriter&) = delete;
  OwnFdWriter& operator=(const OwnFdWriter&) = delete;
  base::Error Write(std::span<const char> p) override {
    if (fd_ < 0) return base::Error::Errno(EBADF, "write", "tmpfile");
    return network::FdWriter(fd_).Write(p);
  }

 private:
  int fd_;
};

class FdReader : public network::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<char> p) override {
    while (true) {
      ssize_t n = ::read(fd_, p.data(), p.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Error::Errno(errno, "read", "tmpfile");
    }
  }

 private:
  int fd_;
};

}  // namespace

bool JSONValueScanner::Fill() {
  if (eof_ || !err_.ok()) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char tmp[65536];
  auto n = r_.Read(tmp);
  if (!n) {
    err_ = n.error();
    return false;
  }
  if (*n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(tmp, *n);
  return true;
}

base::Result<std::optional<std::string>> JSONValueScanner::Next() {
  // Skip white space between values.
  while (true) {
    while (pos_ < buf_.size() && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) break;
    if (!Fill()) {
      if (!err_.ok()) return err_;
      return std::optional<std::string>();
    }
  }
  // Scan to the end of one value: track nesting and strings.
  size_t start = pos_;
  size_t i = pos_;
  int depth = 0;
  bool inString = false, escape = false;
  const char first = buf_[start];
  const bool scalar = first != '{' && first != '[' && first != '"';
  while (true) {
    if (i >= buf_.size()) {
      size_t off = i - start;
      pos_ = start;
      bool more = Fill();
      start = pos_;  // Fill may have dropped the bytes before the value
      if (!more) {
        if (!err_.ok()) return err_;
        if (scalar && off > 0) {  // a number or word ends with the data
          std::string v = buf_.substr(start, off);
          pos_ = buf_.size();
          return std::optional<std::string>(std::move(v));
        }
        return DataError("unexpected EOF");
      }
      i = start + off;
      if (off > kMaxRecord) return DataError("download list record too large");
      continue;
    }
    char c = buf_[i];
    if (scalar) {
      if (IsSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
          c == '"') {
        if (i == start) ++i;  // a lone structural character: let the parser name it
        break;
      }
      ++i;
      continue;
    }
    ++i;
    if (inString) {
      if (escape)
        escape = false;
      else if (c == '\\')
        escape = true;
      else if (c == '"') {
        inString = false;
        if (depth == 0) break;
      }
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '{' || c == '[')
      ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  std::string v = buf_.substr(start, i - start);
  pos_ = i;
  return std::optional<std::string>(std::move(v));
}

RowStream SelectFromJSONWithCount(const base::Context& ctx, std::shared_ptr<network::ReadCloser> r,
                                  bool closeWhenDone, const std::string& spoolDir) {
  RowStream out{base::Chan<int64_t>(0), base::Chan<fileinfo::File>(0), base::Chan<base::Error>(0)};
  base::Go("rowreader", [ctx, r, closeWhenDone, spoolDir, out] {
    int fd = -1;
    auto fail = [&](const base::Error& e) { Deliver(ctx, out.end, e); };
    [&] {
      const char* env = std::getenv("TMPDIR");
      const std::string dir = !spoolDir.empty() ? spoolDir : env && *env ? env : "/tmp";
      std::string tmpl = dir + "/tmpfile-XXXXXX";
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) {
        base::Error e = base::Error::Errno(errno, "open", tmpl);
        if (closeWhenDone) (void)r->Close();
        return fail(e);
      }
      // Nameless from now on: the spool cannot outlive the task.
      ::unlink(tmpl.c_str());

      // A reply that stops coming ends the list after the watchdog's limit
      // instead of holding the folder's cycle for ever; the body is closed
      // then, which ends the copy's blocked read.
      auto watched = network::Manager::New(r, -1, kListStallLimit, ctx.clock());
      if (base::Error err = watched->Copy(std::make_shared<OwnFdWriter>(fd), "download list");
          !err.ok()) {
        if (closeWhenDone || err.Kind() == base::ErrorKind::Stall) (void)r->Close();
        return fail(err);
      }
      if (::lseek(fd, 0, SEEK_SET) < 0) {
        base::Error e = base::Error::Errno(errno, "seek", "tmpfile");
        if (closeWhenDone) (void)r->Close();
        return fail(e);
      }
      if (closeWhenDone)
        if (base::Error e = r->Close(); !e.ok()) return fail(e);

      // Two passes over the spool: count, then deliver.
      for (int pass = 0; pass < 2; ++pass) {
        FdReader fr(fd);
        JSONValueScanner scan(fr);
        int64_t count = 0;
        while (true) {
          if (base::Error e = ctx.Err(); !e.ok()) return fail(e);
          auto v = scan.Next();
          if (!v) return fail(v.error());
          if (!*v) break;
          auto j = base::ParseJSON(**v);
          if (!j) return fail(DataError(j.error().Text()));
          auto rec = fileinfo::FromJSONValue(*j);
          if (!rec) return fail(rec.error());
          if (pass == 0) {
            ++count;
          } else if (!Deliver(ctx, out.records, *rec)) {
            return;
          }
        }
        if (pass == 0) {
          if (!Deliver(ctx, out.count, count)) return;
          if (::lseek(fd, 0, SEEK_SET) < 0)
            return fail(base::Error::Errno(errno, "seek", "tmpfile"));
        } else {
          Deliver(ctx, out.end, base::Error());
        }
      }
    }();
    if (fd >= 0) ::close(fd);
    out.end.Close();
    out.records.Close();
    out.count.Close();
  });
  return out;
}

}  // namespace mervox::download
