/*
 * Fills a settings record from the process's environment, reading the variables as text and
 * parsing the limit and the flags from it. A value that does not parse leaves no error behind,
 * only 0 or false.
 */
#include "mervox/conf/conf.hpp"

#include <cstdlib>

#include "base/parse_int.hpp"

namespace mervox::conf {
namespace {

std::string Env(const char* name) {
  // getenv gives null for an unset variable, which std::string must not be built from; unset and
  // empty thus look the same to callers.
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

bool ParseFlag(const std::string& t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

Config New(const std::string& serviceName) {
  Config c;
  c.ServiceName = serviceName;
  // Only the value is taken, so "12x" ends as 0 just like an unset variable.
  c.PaginationLimit = base::ReadInt(Env("SAAS_PAGINATION_LIMIT")).value;
  c.SessionName = Env("SAAS_SESSION_NAME");
  c.AccessKey = Env("SAAS_S3_ACCESS_KEY");
  c.SecretKey = Env("SAAS_S3_SECRET_KEY");
  c.Region = Env("SAAS_S3_REGION");
  c.EndPoint = Env("SAAS_S3_ENDPOINT");
  c.Bucket = Env("SAAS_S3_SAAS_BUCKET");
  c.HashPrefix = Env("SAAS_S3_SAAS_HASHPREFIX");
  c.DisableSSL = ParseFlag(Env("SAAS_S3_DISABLESSL"));
  c.S3ForcePathStyle = ParseFlag(Env("SAAS_S3_S3FORCEPATHSTYLE"));
  c.HasVersioning = ParseFlag(Env("SAAS_S3_HASVERSIONING"));
  c.SiteName = Env("SAAS_SITE_NAME");
  c.SiteLink = Env("SAAS_SITE_LINK");
  c.SiteURL = Env("SAAS_SITE_URL");
  c.FromEmail = Env("SAAS_FROM_EMAIL");
  c.FromEmailPassword = Env("SAAS_FROM_EMAIL_PASSWORD");
  c.EmailLinkBaseURL = Env("SAAS_EMAIL_LINK_BASE_URL");
  c.ClaimsType = Env("SAAS_CLAIMS_TYPE");
  return c;
}

}  // namespace mervox::conf
