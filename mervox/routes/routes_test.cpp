/*
 * Checks the route table and the address parser through their public functions. Route keys are
 * tried on a secure and a plain table, unknown keys in a child process, and the parser gets
 * accepted and refused URLs from one list. The last test changes TIDEWELL_SERVICE_URL for the
 * whole process and leaves it unset.
 */
#include "mervox/routes/routes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace mervox::routes {
namespace {

TEST(RoutesV1, FormsEveryAddressFromTheBase) {
  const std::pair<const char*, const char*> table[] = {
      {"baseURL", ""},
      {"logoutURL", "/logout"},
      {"uploadURL", "/api/v1/files/upload"},
      {"binBaseURL", "/assets/releases/linux"},
      {"binBaseURL-beta", "/assets/betas/linux"},
      {"statsURLV2", "/api/v1/files/stats"},
      {"statsMetadataURL", "/api/v1/files/statsmetadata"},
      {"downloadListURL", "/api/v1/files/downloadlist"},
      {"downloadFileBaseURL", "/api/v1/files/download"},
      {"listBaseURL", "/list"},
      {"listGroupsBaseURL", "/listgroups"},
      {"downloadTokenBaseURL", "/api/v1/users/verifylong"},
  };
  // Two tables show that the scheme comes from the flag alone and that a port in the host is
  // carried into each address.
  auto secure = NewV1("h.example:8443", true, "/wswithtoken");
  auto plain = NewV1("127.0.0.1:9000", false, "/wswithtoken");
  for (const auto& [key, path] : table) {
    EXPECT_EQ(secure->Get(key), std::string("https://h.example:8443") + path) << key;
    EXPECT_EQ(plain->Get(key), std::string("http://127.0.0.1:9000") + path) << key;
  }
  EXPECT_TRUE(secure->UsesSSL());
  EXPECT_FALSE(plain->UsesSSL());
}

TEST(RoutesV1, HostAndPushPathAreBare) {
  auto r = NewV1("h.example", true, "/wswithtoken");
  EXPECT_EQ(r->Get("host"), "h.example");
  EXPECT_EQ(r->Get("wsPath"), "/wswithtoken");
}

// Get aborts, so each call runs in a child whose error output is matched. "uploadurl" differs from
// a known key only in letter case.
TEST(RoutesV1DeathTest, UnknownKeyEndsTheProcess) {
  auto r = NewV1("h.example", true, "/wswithtoken");
  EXPECT_DEATH(r->Get("uploadurl"), "unknown route type: uploadurl");
  EXPECT_DEATH(r->Get("nope"), "unknown route type: nope");
}

// host is expected with its port but without the trailing slash. For refused rows host and secure
// are placeholders that are not compared.
TEST(ParseServiceURL, AcceptsAndRefuses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    bool secure;
  } cases[] = {
      {"https://files.example.com", true, "files.example.com", true},
      {"https://files.example.com:8443/", true, "files.example.com:8443", true},
      {"http://127.0.0.1:8080", true, "127.0.0.1:8080", false},
      {"http://127.3.4.5", true, "127.3.4.5", false},
      {"http://localhost:1", true, "localhost:1", false},
      {"http://[::1]:80", true, "[::1]:80", false},
      {"http://nothing.invalid", true, "nothing.invalid", false},
      {"HTTP://LOCALHOST", true, "LOCALHOST", false},
      {"http://files.example.com", false, "", false},  // plain http off loopback
      {"http://128.0.0.1", false, "", false},
      {"http://127.0.0.256", false, "", false},
      {"http://127.0.0.1.evil.com", false, "", false},
      {"http://invalid.example", false, "", false},
      {"ftp://h", false, "", false},
      {"h.example", false, "", false},
      {"https://", false, "", false},
      {"https://h.example/path", false, "", false},
      {"https://user@h.example", false, "", false},
      {"https://h.example:", false, "", false},
      {"https://h.example:99999", false, "", false},
      {"https://h.example:0", false, "", false},
      {"https://[fe80::1]", false, "", false},
  };
  for (const auto& c : cases) {
    auto a = ParseServiceURL(c.url);
    // Must be an ASSERT: the checks below read the address, which exists only on success.
    ASSERT_EQ(a.ok(), c.ok) << c.url << " " << a.error().Text();
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->secure, c.secure) << c.url;
  }
}

TEST(ServiceAddressFromEnvironment, OverrideWinsAndIsMarked) {
  ::setenv("TIDEWELL_SERVICE_URL", "http://127.0.0.1:4567", 1);
  auto a = ServiceAddressFromEnvironment();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE(a->overridden);
  EXPECT_EQ(a->host, "127.0.0.1:4567");
  EXPECT_FALSE(a->secure);

  ::setenv("TIDEWELL_SERVICE_URL", "http://files.example.com", 1);
  // A refused override is an error; the build's setting does not step in for it.
  auto bad = ServiceAddressFromEnvironment();
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("TIDEWELL_SERVICE_URL: ")) << bad.error().Text();

  ::unsetenv("TIDEWELL_SERVICE_URL");
  auto built = ServiceAddressFromEnvironment();
  // Holds only when the scheme and host the tests are built with pass ParseServiceURL themselves.
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_FALSE(built->overridden);
  EXPECT_EQ(built->host, BuildServiceAddress().host);
}

}  // namespace
}  // namespace mervox::routes
