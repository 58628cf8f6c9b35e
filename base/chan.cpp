#include "base/chan.hpp"

namespace base::chan_detail {

std::mutex& Mu() {
  static std::mutex* mu = new std::mutex();  // never destroyed: queues outlive static destruction
  return *mu;
}

}  // namespace base::chan_detail
