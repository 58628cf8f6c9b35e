// upload: sends local items (files, folders, deletions) to the service.
//
// An item goes up in at most two form requests: the first carries only its
// record, and the service answers "uploaded" (it holds that state already),
// "upload" (send the content: a second request with the file part) or
// "conflict" (the service holds another version the device has not seen: a
// conflict copy is made beside the file, the path's rows are dropped and the
// original is removed, but only while it is still the file that was sent;
// the item is then done: a conflict is no failure).
//
// A conflict copy is made once per conflicting version. No copy is made for
// a change of times or mode alone (ItemOptions::contentUnchanged: the
// content is that of the version the change was made on, which the
// service's newer version replaced knowingly), nor for a file that is itself
// a conflict copy (one this process made, or one with a conflict copy's
// name), nor again for content this process already copied aside for the
// same path. Such a conflict fails the item with one of the conflict errors
// below, so the caller leaves it for the next cycle. A conflict that keeps
// coming back for the same path and content is sent kConflictTries times,
// then said once ("upload conflict keeps coming back - not sent again:")
// and not sent again by this process for kConflictRetryAfter (then once
// more), or until an upload of that path goes through.
// Connection-class failures are retried every 2 seconds without limit; from
// the 31st failed try on, each failure also offers the item on the engine's
// network-down queue.
//
// Item uploads one item on the caller's thread. Client is a pool of five
// workers fed one item at a time by AddFile (each hand-over waits for a free
// worker) and drained by CloseAndWait, which collects every failure, also
// those that end after it began. Cancel abandons the pool: no further item
// is taken, failures no longer reported. Items larger than 250 MiB wait
// before they start while more than 1 GiB is in flight. Records handed over
// are shared read-only. All waits run on the context's clock.
//
// Thread-safety: a Client may be used from any thread; Item calls are
// independent of each other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/chan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/timer.hpp"
#include "mervox/fileinfo/fileinfo.hpp"
#include "mervox/network/network_down.hpp"

namespace mervox::upload {

using fileinfo::File;
using network::NetworkDownCh;

// Removes every row of one relative path from the files table.
using DeleteDBPathFunc = std::function<base::Error(const base::Context&, const std::string& path)>;

inline constexpr int kWorkers = 5;
inline constexpr int64_t kLargeItemSize = 262'144'000;    // 250 MiB
inline constexpr int64_t kInFlightLimit = 1'073'741'824;  // 1 GiB
inline constexpr base::Duration kGateWait = base::seconds(2);
inline constexpr base::Duration kRetryWait = base::seconds(2);
inline constexpr int kQuietTries = 30;
inline constexpr base::Duration kWatchdogTick = base::seconds(5);
inline constexpr int kWatchdogQuietTicks = 50;
inline constexpr int kConflictTries = 3;
inline constexpr base::Duration kConflictRetryAfter = base::hours(1);

// How one item's upload meets the service's answers.
struct ItemOptions {
  // The record's content is that of the confirmed version its change was
  // made on: only times or mode changed.
  bool contentUnchanged = false;
};

// The conflict errors (see above); IsItemFailure holds for each.
// A change of times or mode alone met a conflict: no copy was made; the
// caller takes the change as the version it was made on, so that the
// service's version replaces the file as known content.
const base::Error& ErrConflictTimesOnly();
// A conflict for content already kept aside (a conflict copy): nothing was
// copied or removed; the item is left for the next cycle.
const base::Error& ErrConflictLeft();
// The conflict kept coming back: nothing was sent (it was said once).
const base::Error& ErrConflictGivenUp();

// The service's answer to either step; only a null "Err" is accepted.
struct PostResponse {
  std::string Type;
};
// Reads the answer: keys match exactly or else without regard to letter
// case, unknown keys are ignored; an "Err" other than null, or a "Type" that
// is not a text, fails like a decoder that cannot store it.
base::Result<PostResponse> DecodePostResponse(std::string_view body);

// True for a failure that belongs to the one item and comes back on every
// try, as a refusal of the service for that item (422 Unprocessable Entity,
// 413 Payload Too Large, 415 Unsupported Media Type) or the service asking
// for the content again after it was sent ("file upload error"). Such an
// item is left for the next cycle while the others go on. Not item failures:
// connection-class failures (retried), any other status (401 and 403 among
// them), cancellation and time-outs.
bool IsItemFailure(const base::Error& err);

// Uploads one item synchronously (no pool, no size gate).
base::Error Item(const base::Context& parentCtx, const DeleteDBPathFunc& deleteDBPathFunc,
                 const NetworkDownCh& networkDownCh, const std::string& authToken,
                 const std::string& url, const std::string& fullPath, const File& f);
base::Error ItemWith(const base::Context& parentCtx, const DeleteDBPathFunc& deleteDBPathFunc,
                     const NetworkDownCh& networkDownCh, const std::string& authToken,
                     const std::string& url, const std::string& fullPath, const File& f,
                     const ItemOptions& options);

// Called by the worker, in place of reporting, for an item whose upload
// ended with an item failure (IsItemFailure).
using ItemFailureFunc = std::function<void(const base::Context& ctx, const base::Error& err)>;

struct UploaderFileInput {
  std::string fullPath;
  std::shared_ptr<const File> f;
  ItemFailureFunc onItemFailure;  // may be empty: every failure is reported
  ItemOptions options = {};
};

class Client {
 public:
  // Starts the five workers under an intake context that is a child of
  // parentCtx. Uploads run under parentCtx itself.
  static std::shared_ptr<Client> New(const base::Context& parentCtx,
                                     DeleteDBPathFunc deleteDBPathFunc,
                                     NetworkDownCh networkDownCh, std::string authToken,
                                     std::string url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The intake context: ended by CloseAndWait and by Cancel.
  const base::Context& ctx() const { return intakeCtx_; }
  // Failures of items, one per failed item, while the pool runs.
  const base::Chan<base::Error>& Errors() const { return errCh_; }

  // Hands the item to a free worker. Fails with the cancellation error, and
  // hands nothing over, once the intake has ended.
  // With onItemFailure, an item failure of this item is handed to it and not
  // reported on Errors(), so it does not end the walk.
  base::Error AddFile(const std::string& fullPath, std::shared_ptr<const File> f,
                      ItemFailureFunc onItemFailure = {}, ItemOptions options = {});
  // Ends the intake, waits for every worker (uploads under way run to their
  // end), and returns the first failure collected.
  base::Error CloseAndWait();
  // Ends the intake without waiting; later failures are printed only.
  void Cancel();

  // The sum of the sizes of the items under way.
  int64_t InFlight() const { return inFlight_.load(); }
  // Test hook: moves the in-flight count, to exercise the size gate without
  // gigabytes on disk.
  void AddInFlightForTest(int64_t delta) { inFlight_.fetch_add(delta); }

 private:
  Client() = default;
  void Worker();

  base::Context parentCtx_ = base::Context::Background();
  base::Context intakeCtx_ = base::Context::Background();
  base::CancelFunc cancelIntake_;
  DeleteDBPathFunc deleteDBPathFunc_;
  NetworkDownCh networkDownCh_;
  std::string authToken_, url_;
  base::Chan<UploaderFileInput> fiCh_{0};
  base::Chan<base::Error> errCh_{0};
  // Closed by Cancel when no CloseAndWait collects the failures.
  base::Chan<base::Unit> abandoned_{0};
  std::mutex mu_;
  bool collecting_ = false, abandonedClosed_ = false;
  base::WaitGroup running_;
  std::atomic<int64_t> inFlight_{0};
};

}  // namespace mervox::upload
