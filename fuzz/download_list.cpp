// The service's download list (concatenated file records), read as the
// download pass reads it: spooled, counted, then delivered record by record.
//
// The body comes in pieces of a size the first byte chooses. Invariants: a
// list either gives its count, that many records and an empty end, or an
// error on the end and nothing after it; every delivered record writes back
// to JSON that reads to the same record.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/select.hpp"
#include "fuzz/fuzz_support.hpp"
#include "mervox/download/item_list_reader.hpp"

namespace {

namespace fi = mervox::fileinfo;

class Body : public mervox::network::ReadCloser {
 public:
  Body(std::string_view s, size_t piece) : s_(s), piece_(piece) {}
  base::Result<size_t> Read(std::span<char> p) override {
    size_t n = std::min({p.size(), piece_, s_.size() - pos_});
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override { return {}; }

 private:
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::TempDir* tmp = [] {
    auto* d = new fuzz::TempDir("fuzz-list-");
    ::setenv("TMPDIR", d->path().c_str(), 1);
    return d;
  }();
  (void)tmp;
  const int before = fuzz::Threads();
  fuzz::Input in(fuzz::View(data, size));
  const size_t piece = 1 + in.Byte() * 64;
  auto body = std::make_shared<Body>(in.Rest(), piece);
  mervox::download::RowStream s =
      mervox::download::SelectFromJSONWithCount(base::Context::Background(), body, true);

  std::optional<int64_t> count;
  std::optional<std::optional<base::Error>> end;  // outer: something came on end
  base::Select()
      .Recv<int64_t>(s.count, [&](std::optional<int64_t> c) { count = c; })
      .Recv<base::Error>(s.end, [&](std::optional<base::Error> e) { end = e; })
      .Wait();
  int64_t delivered = 0;
  while (!end) {
    base::Select()
        .Recv<fi::File>(s.records,
                        [&](std::optional<fi::File> f) {
                          if (!f) return;
                          ++delivered;
                          auto text = fi::ToJSON(*f);
                          if (!text.ok()) return;
                          auto back = fi::FromJSON(*text);
                          FUZZ_CHECK(back.ok() && *back == *f, "a delivered record writes back");
                        })
        .Recv<base::Error>(s.end, [&](std::optional<base::Error> e) { end = e; })
        .Wait();
  }
  FUZZ_CHECK(end->has_value(), "the end is sent, not closed without a value");
  if ((*end)->ok()) {
    FUZZ_CHECK(count.has_value(), "a list that ends well gave its count");
    FUZZ_CHECK(*count == delivered, "the count equals the records delivered");
  } else {
    FUZZ_CHECK(delivered == 0 || count.has_value(), "records come only after the count");
  }
  // The reader task ends after its last delivery.
  (void)fuzz::SettleThreads(before, std::chrono::seconds(5));
  return 0;
}
