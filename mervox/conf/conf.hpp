// mervox/conf: the environment settings of an engine run.
//
// Config is built once per engine run from the service's name and the
// process's environment and kept in the engine's record; nothing in the agent
// reads it afterwards. The secret fields are never printed. Thread-safe (a
// plain value; New only reads the environment).
#pragma once

#include <cstdint>
#include <string>

namespace mervox::conf {

struct Config {
  std::string ServiceName;
  int64_t PaginationLimit = 0;  // SAAS_PAGINATION_LIMIT; 0 when unset or not a whole number
  std::string SessionName;      // SAAS_SESSION_NAME
  std::string AccessKey;        // SAAS_S3_ACCESS_KEY
  std::string SecretKey;        // SAAS_S3_SECRET_KEY
  std::string Region;           // SAAS_S3_REGION
  std::string EndPoint;         // SAAS_S3_ENDPOINT
  std::string Bucket;           // SAAS_S3_SAAS_BUCKET
  std::string HashPrefix;       // SAAS_S3_SAAS_HASHPREFIX
  bool DisableSSL = false;      // SAAS_S3_DISABLESSL
  bool S3ForcePathStyle = false;  // SAAS_S3_S3FORCEPATHSTYLE
  bool HasVersioning = false;     // SAAS_S3_HASVERSIONING
  std::string SiteName;           // SAAS_SITE_NAME
  std::string SiteLink;           // SAAS_SITE_LINK
  std::string SiteURL;            // SAAS_SITE_URL
  std::string FromEmail;          // SAAS_FROM_EMAIL
  std::string FromEmailPassword;  // SAAS_FROM_EMAIL_PASSWORD
  std::string EmailLinkBaseURL;   // SAAS_EMAIL_LINK_BASE_URL
  std::string ClaimsType;         // SAAS_CLAIMS_TYPE
};

Config New(const std::string& serviceName);

// The flag texts: 1, t, T, TRUE, true and True are true; anything else false.
bool ParseFlag(const std::string& text);

}  // namespace mervox::conf
