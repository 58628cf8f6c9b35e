// fuzz/devservice_token: a devservice store with one user in one group, and
// the substitution of that user's bearer token into an input, so that inputs
// reach the handlers behind the token check: "@TOKEN@" stands for it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "devservice/store.hpp"
#include "fuzz/fuzz_support.hpp"

namespace fuzz {

struct ServiceState {
  std::unique_ptr<devservice::Store> store;
  std::string token;

  explicit ServiceState(const std::string& dir) {
    auto st = devservice::Store::Open(dir);
    FUZZ_CHECK(st.ok(), "store");
    store = std::move(*st);
    FUZZ_CHECK(!store->SetUser("ann@example.com", "secret-password"), "user");
    FUZZ_CHECK(!store->SetGroup(7, "Docs", {"ann@example.com"}), "group");
    auto t = store->IssueToken("ann@example.com");
    FUZZ_CHECK(t.ok(), "token");
    token = *t;
  }
};

inline std::string WithToken(std::string_view in, const std::string& token) {
  static constexpr std::string_view kMark = "@TOKEN@";
  std::string out;
  out.reserve(in.size());
  for (size_t at = 0;;) {
    size_t m = in.find(kMark, at);
    if (m == std::string_view::npos) {
      out.append(in.substr(at));
      return out;
    }
    out.append(in.substr(at, m - at)).append(token);
    at = m + kMark.size();
  }
}

}  // namespace fuzz
