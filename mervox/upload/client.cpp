// The pool of five upload workers.
#include "base/output.hpp"
#include "base/select.hpp"
#include "mervox/upload/upload.hpp"

namespace mervox::upload {

// Hands items from callers to a fixed set of workers and brings their failures back. AddFile
// passes an item through fiCh_ to a Worker loop, which uploads it and then gives a failure either
// to the item's own callback or to errCh_. Both channels have no buffer, so each side waits for
// the other, and someone must keep receiving failures until CloseAndWait or Cancel takes over.
// Ending the intake stops new items, while uploads under way go on under the parent context.
base::Error uploadFileEntrySetRetry(const base::Context& parentCtx,
                                    const DeleteDBPathFunc& deleteDBPathFunc,
                                    const NetworkDownCh& networkDownCh,
                                    const std::string& authToken, const std::string& url,
                                    const std::string& fullPath, const File& f,
                                    const ItemOptions& options);

std::shared_ptr<Client> Client::New(const base::Context& parentCtx,
                                    DeleteDBPathFunc deleteDBPathFunc,
                                    NetworkDownCh networkDownCh, std::string authToken,
                                    std::string url) {
  std::shared_ptr<Client> c(new Client());
  c->parentCtx_ = parentCtx;
  auto [intake, cancel] = base::WithCancel(parentCtx);
  c->intakeCtx_ = intake;
  c->cancelIntake_ = cancel;
  c->deleteDBPathFunc_ = std::move(deleteDBPathFunc);
  c->networkDownCh_ = std::move(networkDownCh);
  c->authToken_ = std::move(authToken);
  c->url_ = std::move(url);
  // Counted before any worker starts, so a wait on running_ cannot find zero too early.
  c->running_.Add(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    // The workers hold the pool until they end, so it outlives an owner
    // that abandoned it.
    base::Go("upload", [c] {
      c->Worker();
      c->running_.Done();
    });
  }
  return c;
}

Client::~Client() { cancelIntake_(); }

base::Error Client::AddFile(const std::string& fullPath, std::shared_ptr<const File> f,
                            ItemFailureFunc onItemFailure, ItemOptions options) {
  if (auto err = intakeCtx_.Err()) return err;
  bool sent = false;
  base::Select()
      .Send(fiCh_, UploaderFileInput{fullPath, std::move(f), std::move(onItemFailure), options},
            [&](bool ok) { sent = ok; })
      .Done(intakeCtx_)
      .Wait();
  if (sent) return {};
  if (auto err = intakeCtx_.Err()) return err;
  return base::Canceled();
}

void Client::Worker() {
  for (;;) {
    if (intakeCtx_.Err()) return;
    std::optional<UploaderFileInput> in;
    base::Select()
        .Recv<UploaderFileInput>(fiCh_, [&](std::optional<UploaderFileInput> v) { in = std::move(v); })
        .Done(intakeCtx_)
        .Wait();
    if (!in) return;
    const File& f = *in->f;

    // The item's own size is added only after this wait, so it never holds itself back. With 1.2
    // GiB in flight a 300 MiB item looks again every 2 seconds, while a 100 MiB item starts at
    // once.
    while (f.Size > kLargeItemSize && inFlight_.load() > kInFlightLimit) {
      if (base::Sleep(parentCtx_, kGateWait)) return;
    }

    inFlight_.fetch_add(f.Size);
    base::Error err = uploadFileEntrySetRetry(parentCtx_, deleteDBPathFunc_, networkDownCh_,
                                              authToken_, url_, in->fullPath, f, in->options);
    inFlight_.fetch_sub(f.Size);
    if (!err) continue;

    // A conflict given up on was said once already.
    if (!err.Is(ErrConflictGivenUp()))
      base::Println("uploadFileEntry worker entry error:", in->fullPath, err.Text());
    if (in->onItemFailure && IsItemFailure(err)) {
      in->onItemFailure(parentCtx_, err);
      continue;
    }
    // Reported until someone collects it: the walk while it runs, then
    // CloseAndWait. Only an abandoned pool drops it.
    bool sent = false;
    base::Select()
        .Send(errCh_, err, [&](bool ok) { sent = ok; })
        .Recv<base::Unit>(abandoned_)
        .Wait();
    if (!sent) return;
  }
}

base::Error Client::CloseAndWait() {
  {
    // Set before the intake ends, so a Cancel from here on leaves abandoned_ open and workers
    // still deliver their failures.
    std::lock_guard lk(mu_);
    collecting_ = true;
  }
  base::Chan<base::Unit> ended(1);
  // The wait runs aside because this thread must keep receiving: a worker blocked on errCh_ would
  // otherwise never end, nor would the wait.
  base::Go("upload-wait", [this, ended] {
    running_.Wait();
    ended.Send(base::Unit{});
  });
  cancelIntake_();
  base::Error first;
  for (bool done = false; !done;) {
    base::Select()
        .Recv<base::Error>(errCh_,
                           [&](std::optional<base::Error> e) {
                             // Later failures are received too, which frees their workers, but
                             // only the first is kept.
                             if (e && *e && !first) first = *e;
                           })
        .Recv<base::Unit>(ended, [&](std::optional<base::Unit>) { done = true; })
        .Wait();
  }
  // Closed only after every worker has ended, so none can still be sending on it.
  errCh_.Close();
  fiCh_.Close();
  return first;
}

void Client::Cancel() {
  cancelIntake_();
  std::lock_guard lk(mu_);
  // The flag keeps a second Cancel from closing the channel again.
  if (!collecting_ && !abandonedClosed_) {
    abandonedClosed_ = true;
    abandoned_.Close();
  }
}

}  // namespace mervox::upload
