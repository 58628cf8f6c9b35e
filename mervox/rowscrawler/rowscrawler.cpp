#include "mervox/rowscrawler/rowscrawler.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/output.hpp"
#include "base/strings.hpp"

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
  base::Error Append(std::string_view line) {
    buf_.append(line);
    buf_ += '\n';
    return buf_.size() >= kFlushAt ? Flush() : base::Error();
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
    auto line = fileinfo::ToJSON(*filtered->record);
    if (!line) {
      if (line.error().Kind() == base::ErrorKind::Invalid) {
        TW_LOG("rowscrawler: skipped a row whose name is not valid UTF-8: {}",
               base::Quote(filtered->record->Path));
        continue;
      }
      return Wrapped("CrawlToJSON encode error: ", line.error());
    }
    if (auto err = spool.Append(*line)) return Wrapped("CrawlToJSON encode error: ", err);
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
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    return base::Error::Format("DecodeJSON open error: {} {}", filePath,
                               base::Error::Errno(errno, "open", filePath).Text());
  }
  struct Remove {
    const std::string& path;
    std::ifstream& in;
    ~Remove() {
      in.close();
      ::unlink(path.c_str());
    }
  } remove{filePath, in};

  for (;;) {
    in >> std::ws;
    if (in.eof()) return {};
    if (!in) return base::Error::Format("DecodeJSON decoder error: {} {}", filePath, "read error");
    nlohmann::json j;
    try {
      in >> j;
    } catch (const nlohmann::json::exception& e) {
      return base::Error::Format("DecodeJSON decoder error: {} {}", filePath, e.what());
    }
    auto rec = fileinfo::FromJSONValue(j);
    if (!rec) {
      return base::Error::Format("DecodeJSON decoder error: {} {}", filePath, rec.error().Text());
    }
    if (rec->Path.empty()) {
      return base::Error::Format("rowscrawler DecodeJSON item path empty: {}", filePath);
    }
    if (auto err = resultFunc(ctx, *rec)) return err;
  }
}

}  // namespace mervox::rowscrawler
