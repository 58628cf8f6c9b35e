// files/row_handover: the row queue of the stored-row check, from its crawl
// task to its progress loop, with no buffer.
//
// Put hands a row over: straight to a progress loop that is waiting for one,
// or else it waits until the loop comes for it, so the crawl never runs more
// than one row ahead of the count. Next gives the loop what came first: the
// end of the context (checked before anything else), a row, a network-down
// signal (NetworkDown, from whoever watches those), or the crawl's result
// (Finish, after its last row). One mutex and one condition variable per
// side: a row costs no allocation and no lock shared with other queues.
// Thread-safe; one crawl and one loop at a time.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mervox/fileinfo/fileinfo.hpp"

namespace mervox::files {

class RowHandOver {
 public:
  // ctx: the phase's context; once it ends, Put and Next return at once.
  explicit RowHandOver(const base::Context& ctx);
  ~RowHandOver();
  RowHandOver(const RowHandOver&) = delete;
  RowHandOver& operator=(const RowHandOver&) = delete;

  // Crawl: hands a copy of row to the loop. False when the context ended
  // before the loop had it.
  bool Put(const fileinfo::File& row);
  // Crawl: its result, taken by the loop once every row before it was.
  void Finish(base::Error err);
  // A network-down signal for the loop.
  void NetworkDown();

  struct Event {
    enum Kind { kEnded, kRow, kNetworkDown, kResult } kind = kEnded;
    std::optional<fileinfo::File> row;  // kRow
    base::Error result;                 // kResult
  };
  // Loop: waits for the next event.
  Event Next();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable loopCv, crawlCv;
    bool ended = false;
    bool loopWaiting = false;  // the loop waits in Next for a row
    // A row put while the loop waited: it has the row, and the crawl went on.
    std::optional<fileinfo::File> received;
    // A row put while the loop was busy: the crawl waits until it is taken.
    std::optional<fileinfo::File> offered;
    int downs = 0;
    std::optional<base::Error> result;
  };
  std::shared_ptr<State> s_;  // shared with the context's end callback
  base::Context ctx_;
  uint64_t onCancel_ = 0;
};

}  // namespace mervox::files
