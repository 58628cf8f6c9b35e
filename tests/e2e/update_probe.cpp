// A small program that runs the agent's self-update once against a service:
// the end-to-end tests copy it into a folder of their own and watch it
// replace itself. Usage: update_probe SERVICE_URL PASSWORD GROUP [beta]
#include <cstdlib>
#include <string>

#include "base/appexit.hpp"
#include "base/output.hpp"
#include "mervox/binary/binary.hpp"
#include "mervox/download/service_requests.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    base::Eprintf("usage: update_probe SERVICE_URL PASSWORD GROUP [beta]");
    base::Exit(2);
  }
  const std::string url = argv[1];
  const bool beta = argc > 4 && std::string(argv[4]) == "beta";
  const base::Context ctx = base::Context::Background();
  auto token = mervox::download::AuthToken(ctx, url + "/api/v1/users/verifylong", argv[2]);
  if (!token) {
    base::Println("update probe error:", token.error().Text());
    base::Exit(3);
  }
  auto stats = mervox::download::StatsV2(ctx, *token, url + "/api/v1/files/statsmetadata",
                                         std::atoll(argv[3]));
  if (!stats) {
    base::Println("update probe error:", stats.error().Text());
    base::Exit(3);
  }
  mervox::binary::RunNotices notices;
  mervox::binary::UpdateOptions opt;
  opt.notices = &notices;
  const std::string base = url + (beta ? "/assets/betas/linux" : "/assets/releases/linux");
  // Twice, as two cycles of one engine run would: notices come once.
  for (int i = 0; i < 2; ++i) {
    base::Error err = mervox::binary::Update(ctx, beta, base, *stats, opt);
    base::Println("update result:", err ? err.Text() : "none");
  }
  base::Exit(0);
}
