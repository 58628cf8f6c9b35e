/*
 * Checks which texts count as a true flag, and that a settings record follows the environment at
 * the moment it is built. The second test changes the variables of the whole process.
 */
#include "mervox/conf/conf.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace mervox::conf {
namespace {

TEST(Config, FlagTexts) {
  struct Case {
    const char* text;
    bool want;
  };
  // "tRUE" and " true" pin down that the match is exact: no case folding and no trimming.
  for (auto c : {Case{"1", true}, Case{"t", true}, Case{"T", true}, Case{"TRUE", true},
                 Case{"true", true}, Case{"True", true}, Case{"yes", false}, Case{"0", false},
                 Case{"", false}, Case{"tRUE", false}, Case{" true", false}})
    EXPECT_EQ(ParseFlag(c.text), c.want) << c.text;
}

TEST(Config, ReadsTheEnvironment) {
  ::setenv("SAAS_S3_DISABLESSL", "yes", 1);
  ::setenv("SAAS_S3_HASVERSIONING", "T", 1);
  ::unsetenv("SAAS_S3_S3FORCEPATHSTYLE");
  ::setenv("SAAS_PAGINATION_LIMIT", "250", 1);
  ::setenv("SAAS_S3_REGION", "eu-1", 1);
  ::unsetenv("SAAS_SITE_NAME");
  Config c = New("files.example");
  EXPECT_EQ(c.ServiceName, "files.example");
  // Set to "yes", which is not one of the flag texts, so being set is not enough.
  EXPECT_FALSE(c.DisableSSL);
  EXPECT_TRUE(c.HasVersioning);
  EXPECT_FALSE(c.S3ForcePathStyle);
  EXPECT_EQ(c.PaginationLimit, 250);
  EXPECT_EQ(c.Region, "eu-1");
  EXPECT_EQ(c.SiteName, "");
  // Trailing text, nothing, no digits, and a number too large for int64_t all have to give 0.
  for (const char* bad : {"12x", "", "x", "99999999999999999999"}) {
    ::setenv("SAAS_PAGINATION_LIMIT", bad, 1);
    EXPECT_EQ(New("s").PaginationLimit, 0) << bad;
  }
  ::unsetenv("SAAS_PAGINATION_LIMIT");
  ::unsetenv("SAAS_S3_DISABLESSL");
  ::unsetenv("SAAS_S3_HASVERSIONING");
  ::unsetenv("SAAS_S3_REGION");
}

}  // namespace
}  // namespace mervox::conf
