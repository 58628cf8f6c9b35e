// mervox/cmd/watchdir: the record of one watched folder in the agent's Store.
//
// The folder registry (the start of the folders, the restart loop, the status
// collector, stopping a folder) keeps one record per folder path in the
// Store's map `m`. The status long poll reads `enabled`, `groupID`, `name`,
// `path` and `status` of each record. Locking: `m` only under the Store's
// lock; `enabled` and `status` only under the record's own lock `mu`; where
// both are needed the Store's lock is taken first.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"

namespace mervox::keyexchange {
class Store;
}

namespace mervox::cmd {

struct WatchDir {
  std::mutex mu;  // guards enabled and status
  base::CancelFunc cancel;
  bool enabled = true;
  std::string authToken;  // the service token at registration; never print it
  int64_t groupID = 0;
  std::string name;  // the group's name
  std::string path;  // as "conf.yaml" lists it; the key in the Store's map
  base::Chan<std::string> statusCh{1};
  std::string status = "Starting...";
  base::Chan<bool> sleepWakeCh{1};
  const keyexchange::Store* keyexchangeStore = nullptr;  // for reference only
};

}  // namespace mervox::cmd
