#include "mervox/rowscrawler/rowscrawler.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <istream>
#include <streambuf>
#include <vector>

#include "base/output.hpp"
#include "base/strings.hpp"
#include "mervox/rowscrawler/spool_line.hpp"

namespace mervox::rowscrawler {

namespace {

// The spool file being written: closed and removed unless Keep() was called.
class Spool {
 public:
  Spool() = default;
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !keep_) ::unlink(path_.c_str());
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  base::Error Create(const std::string& in) {
    std::error_code ec;
    std::filesystem::path dir =
        in.empty() ? std::filesystem::temp_directory_path(ec) : std::filesystem::path(in);
    if (ec) dir = "/tmp";
    std::string tmpl = (dir / "tmpfile-XXXXXX").string();
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd_ < 0) return base::Error::Errno(errno, "open", tmpl);
    path_ = tmpl;
    return {};
  }
  // Appends f's line; false (nothing appended) when f cannot be written as
  // JSON. Written out once enough has gathered.
  base::Result<bool> Append(const fileinfo::File& f) {
    if (!AppendRecordLine(buf_, f)) return false;
    buf_ += '\n';
    if (buf_.size() >= kFlushAt)
      if (auto err = Flush()) return err;
    return true;
  }
  base::Error Close() {
    base::Error err = Flush();
    if (::close(fd_) != 0 && !err) err = base::Error::Errno(errno, "close", path_);
    fd_ = -1;
    return err;
  }
  void Keep() { keep_ = true; }
  const std::string& path() const { return path_; }

  // Writes out what is buffered.
  base::Error Flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::Errno(errno, "write", path_);
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return {};
  }

 private:
  static constexpr size_t kFlushAt = 64 << 10;
  int fd_ = -1;
  std::string path_;
  std::string buf_;
  bool keep_ = false;
};

// The spool file being read. The record reader looks at the buffered text
// directly (Line, Skip); the general JSON reader reads it as a stream.
class SpoolIn final : public std::streambuf {
 public:
  SpoolIn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // Skips white space (as std::ws does); false at the end of the file or
  // after a failed read.
  bool SkipSpace() {
    for (;;) {
      while (gptr() < egptr() && std::isspace(static_cast<unsigned char>(*gptr()))) gbump(1);
      if (gptr() < egptr()) return true;
      if (!Fill()) return false;
    }
  }
  // The buffered text from the read position on: at least one whole line,
  // or everything up to the end of the file.
  std::string_view Line() {
    size_t looked = 0;
    for (;;) {
      const std::string_view have(gptr(), static_cast<size_t>(egptr() - gptr()));
      if (have.find('\n', looked) != std::string_view::npos) return have;
      looked = have.size();
      if (!Fill()) return {gptr(), static_cast<size_t>(egptr() - gptr())};
    }
  }
  void Skip(size_t n) { gbump(static_cast<int>(n)); }
  // The failure of a read, if one failed.
  const base::Error& readErr() const { return readErr_; }

 protected:
  int_type underflow() override {
    if (gptr() == egptr() && !Fill()) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }

 private:
  static constexpr size_t kChunk = 64 << 10;

  // Keeps the unread text and reads more after it; false at the end of the
  // file or on a failed read.
  bool Fill() {
    if (readErr_) return false;
    const size_t unread = static_cast<size_t>(egptr() - gptr());
    if (unread > 0 && gptr() != buf_.data()) std::memmove(buf_.data(), gptr(), unread);
    if (buf_.size() < unread + kChunk) buf_.resize(unread + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + unread, buf_.size() - unread);
    } while (n < 0 && errno == EINTR);
    if (n < 0) readErr_ = base::Error::Errno(errno, "read", path_);
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    setg(buf_.data(), buf_.data(), buf_.data() + unread + got);
    return got > 0;
  }

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  base::Error readErr_;
};

base::Error Wrapped(std::string_view prefix, const base::Error& err) {
  return err.Wrap(std::string(prefix) + err.Text());
}

}  // namespace

base::Result<Crawled> CrawlToJSON(const base::Context& parentCtx, rowsmith::sqldb::Queryer& db,
                                  const RowsSelectFunc& rowsSelectFunc,
                                  const std::string& rowsSelectID, const FilterFunc& filterFunc,
                                  const std::string& spoolDir) {
  auto [ctx, cancel] = base::WithCancel(parentCtx);
  base::ScopedCancel cancelOnReturn(cancel);

  Spool spool;
  if (auto err = spool.Create(spoolDir)) return Wrapped("CrawlToJSON tempFile error: ", err);

  auto rows = rowsSelectFunc(ctx, db, rowsSelectID);
  if (!rows) return Wrapped("CrawlToJSON rowsSelectFunc error: ", rows.error());
  // The cursor is closed on every way out (its destructor closes it too).
  int64_t count = 0;
  while (rows->Next()) {
    ++count;
    if (auto err = ctx.Err()) return err;
    fileinfo::File row;
    if (auto err = rows->Scan(row)) return Wrapped("CrawlToJSON scan error: ", err);
    auto filtered = filterFunc(ctx, row);
    if (!filtered) return Wrapped("CrawlToJSON filterFunc error: ", filtered.error());
    if (!filtered->keep) continue;
    if (!filtered->record) {
      return base::Error::Format("Error - crawler item nil path {}:", rowsSelectID);
    }
    if (filtered->record->Path.empty()) {
      return base::Error::Format("Error - crawler item empty path: {}", rowsSelectID);
    }
    auto appended = spool.Append(*filtered->record);
    if (!appended) return Wrapped("CrawlToJSON encode error: ", appended.error());
    if (!*appended) {
      TW_LOG("rowscrawler: skipped a row whose name is not valid UTF-8: {}",
             base::Quote(filtered->record->Path));
    }
  }
  if (auto err = rows->Err()) return Wrapped("CrawlToJSON rows error: ", err);
  if (auto err = rows->Close()) return Wrapped("CrawlToJSON close error: ", err);
  // The last records are still in the buffer: failing to write them (a full
  // disk) is a failure to write records, not one to close the file.
  if (auto err = spool.Flush()) return Wrapped("CrawlToJSON encode error: ", err);
  if (auto err = spool.Close()) return Wrapped("CrawlToJSON temp file close error: ", err);
  spool.Keep();
  return Crawled{count, spool.path()};
}

base::Error DecodeJSON(const base::Context& ctx, const std::string& filePath,
                       const ResultFunc& resultFunc) {
  const int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return base::Error::Format("DecodeJSON open error: {} {}", filePath,
                               base::Error::Errno(errno, "open", filePath).Text());
  }
  struct Remove {
    const std::string& path;
    int fd;
    ~Remove() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } remove{filePath, fd};
  auto decodeError = [&](std::string_view what) {
    return base::Error::Format("DecodeJSON decoder error: {} {}", filePath, what);
  };

  SpoolIn in(fd, filePath);
  for (;;) {
    if (!in.SkipSpace()) {
      if (in.readErr()) return decodeError(in.readErr().Text());
      return {};
    }
    fileinfo::File rec;
    if (size_t n = ReadRecordLine(in.Line(), rec)) {
      in.Skip(n);
    } else {
      // Not a line as the crawl writes it: read as JSON of any form, one
      // value, which then must be a record.
      nlohmann::json j;
      std::istream is(&in);
      try {
        is >> j;
      } catch (const nlohmann::json::exception& e) {
        if (in.readErr()) return decodeError(in.readErr().Text());
        return decodeError(e.what());
      }
      auto decoded = fileinfo::FromJSONValue(j);
      if (!decoded) return decodeError(decoded.error().Text());
      rec = std::move(*decoded);
    }
    if (rec.Path.empty()) {
      return base::Error::Format("rowscrawler DecodeJSON item path empty: {}", filePath);
    }
    if (auto err = resultFunc(ctx, rec)) return err;
  }
}

}  // namespace mervox::rowscrawler
