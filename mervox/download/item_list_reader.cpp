#include "mervox/download/item_list_reader.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/json.hpp"
#include "base/output.hpp"
#include "base/select.hpp"
#include "base/strings.hpp"
#include "base/timer.hpp"
#include "mervox/download/deliver.hpp"
#include "mervox/download/shown.hpp"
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
  // maxBytes > 0: a write past that many bytes in all fails (ErrListTooLong).
  OwnFdWriter(int fd, int64_t maxBytes)
      : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), maxBytes_(maxBytes) {}
  ~OwnFdWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnFdWriter(const OwnFdWriter&) = delete;
  OwnFdWriter& operator=(const OwnFdWriter&) = delete;
  base::Error Write(std::span<const char> p) override {
    if (fd_ < 0) return base::Error::Errno(EBADF, "write", "tmpfile");
    written_ += static_cast<int64_t>(p.size());
    if (maxBytes_ > 0 && written_ > maxBytes_)
      return ErrListTooLong().Wrap(fmt::format(
          "download list longer than {} bytes, more than the service's statistics announced",
          maxBytes_));
    return network::FdWriter(fd_).Write(p);
  }

 private:
  int fd_;
  int64_t maxBytes_;
  int64_t written_ = 0;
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

base::Result<fileinfo::File> ReadRecord(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j) return DataError(j.error().Text());
  return fileinfo::FromJSONValue(*j);
}

// The record's path when its text still reads as JSON with a text "Path";
// "" otherwise.
std::string PathOf(const std::string& text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return "";
  for (auto it = j->begin(); it != j->end(); ++it)
    if (base::EqualFold(it.key(), "Path") && it->is_string()) return it->get<std::string>();
  return "";
}

// One record of the list that cannot be read is left out, so that the rest
// of the list still reaches the folder: one line says which and why.
void SayUnreadable(int64_t index, const std::string& path, const std::string& why) {
  base::Println("Skip service item - unreadable record:", fmt::format("#{}", index),
                path.empty() ? std::string("(no path)") : Shown(path), Shown(why));
}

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
  skippable_ = false;
  size_t start = pos_;
  size_t i = pos_;
  int depth = 0;
  bool inString = false, escape = false;
  // Past the record size limit the value's bytes are dropped as they are
  // scanned, so that its end is still found with one read buffer held.
  bool tooLarge = false;
  const char first = buf_[start];
  const bool scalar = first != '{' && first != '[' && first != '"';
  while (true) {
    if (i >= buf_.size()) {
      if (tooLarge) {
        buf_.clear();
        pos_ = start = i = 0;
      }
      size_t off = i - start;
      pos_ = start;
      bool more = Fill();
      start = pos_;  // Fill may have dropped the bytes before the value
      if (!more) {
        if (!err_.ok()) return err_;
        if (scalar && off > 0 && !tooLarge) {  // a number or word ends with the data
          std::string v = buf_.substr(start, off);
          pos_ = buf_.size();
          return std::optional<std::string>(std::move(v));
        }
        return DataError("unexpected EOF");
      }
      i = start + off;
      if (off > kMaxRecord) tooLarge = true;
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
  pos_ = i;
  if (tooLarge) {
    skippable_ = first == '{';
    return DataError(fmt::format("a record larger than {} bytes", kMaxRecord));
  }
  std::string v = buf_.substr(start, i - start);
  return std::optional<std::string>(std::move(v));
}

int64_t ListSpoolLimit(int64_t items) {
  if (items < 0) return 0;
  constexpr int64_t kFloor = int64_t{128} << 20, kPerItem = int64_t{32} << 10;
  if (items > (std::numeric_limits<int64_t>::max() - kFloor) / kPerItem)
    return std::numeric_limits<int64_t>::max();
  return kFloor + items * kPerItem;
}

const base::Error& ErrListTooLong() {
  static const base::Error e(base::ErrorKind::Data, "download list too long");
  return e;
}

RowStream SelectFromJSONWithCount(const base::Context& ctx, std::shared_ptr<network::ReadCloser> r,
                                  bool closeWhenDone, const std::string& spoolDir,
                                  int64_t maxBytes) {
  RowStream out{base::Chan<int64_t>(0), base::Chan<fileinfo::File>(0), base::Chan<base::Error>(0)};
  base::Go("rowreader", [ctx, r, closeWhenDone, spoolDir, maxBytes, out] {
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
      // then, which ends the copy's blocked read. The spool takes at most
      // maxBytes (when set).
      auto watched = network::Manager::New(r, -1, kListStallLimit, ctx.clock());
      if (base::Error err = watched->Copy(std::make_shared<OwnFdWriter>(fd, maxBytes), "download list");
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
        int64_t count = 0, index = 0;
        while (true) {
          if (base::Error e = ctx.Err(); !e.ok()) return fail(e);
          ++index;
          auto v = scan.Next();
          if (!v) {
            if (!scan.Skippable()) return fail(v.error());
            if (pass == 1) SayUnreadable(index, "", v.error().Text());
            continue;
          }
          if (!*v) break;
          auto rec = ReadRecord(**v);
          if (!rec) {
            // Only an object can be a record: anything else means the body is
            // no list of records at all.
            if ((**v)[0] != '{') return fail(rec.error());
            if (pass == 1) SayUnreadable(index, PathOf(**v), rec.error().Text());
            continue;
          }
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
