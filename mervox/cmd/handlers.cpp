#include "mervox/cmd/handlers.hpp"

#include "mervox/cmd/folders.hpp"
#include "mervox/cmd/login.hpp"
#include "mervox/cmd/store.hpp"

namespace mervox::cmd {

Handlers DefaultHandlers() {
  Handlers h;
  h.localConfHasCredentials = [](Store& s) { return cmd::LocalConfHasCredentials(s.confFile); };
  InstallLoginHandlers(h);
  h.sleepNotifier = [] { return platform::power::StartLogind(); };
  InstallFolderHandlers(h, DefaultFolderOptions());
  return h;
}

base::Error NotAvailable(std::string_view name) {
  return base::Error::Format("{}: not available in this build", name);
}

}  // namespace mervox::cmd
