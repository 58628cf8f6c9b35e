// devservice's routing and request handling behind its HTTP server: a
// request head and body handed to the service as the server hands them, on
// a fresh data folder with one user in one group (no test controls).
//
// Input: the first byte chooses the size of the body's pieces; then the
// method line, the target line, header lines "Name: value" up to an empty
// line, and the body. "@TOKEN@" stands for the user's bearer token.
//
// Invariants: the reply's status is a real one and never 400 (the agent
// retries a 400 forever; bad data is 422); a reply from a file stays within it.
#include <sys/stat.h>

#include <memory>

#include "devservice/service.hpp"
#include "fuzz/devservice_token.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

struct World {
  fuzz::TempDir dir{"fuzz-devservice-routing-"};
  fuzz::ServiceState state{dir.path()};
  std::unique_ptr<devservice::Service> service;
  World() {
    auto sv = devservice::Service::Create(*state.store, {dir.path(), false});
    FUZZ_CHECK(sv.ok(), "service");
    service = std::move(*sv);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  const std::string input = fuzz::WithToken(fuzz::View(data, size), w->state.token);
  fuzz::Input in(input);
  const size_t piece = 1 + in.Byte() * 16;
  devservice::RequestHead head;
  head.method = std::string(in.Line());
  head.target = std::string(in.Line());
  for (;;) {
    std::string_view line = in.Line();
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  if (devservice::Service::IsPushTarget(head.target)) {
    devservice::PushAdmission a = w->service->AdmitPush(head);
    FUZZ_CHECK(a.ok || (a.refusal.status >= 300 && a.refusal.status <= 599), "a push refusal");
    return 0;
  }
  std::unique_ptr<devservice::Exchange> x = w->service->Begin(head);
  FUZZ_CHECK(x != nullptr, "every request has an exchange");
  const std::string_view body = in.Rest();
  for (size_t at = 0; at < body.size() && !x->Done(); at += piece) x->OnBody(body.substr(at, piece));
  devservice::Reply r = x->Finish();
  FUZZ_CHECK(r.status >= 100 && r.status <= 599, "a real status");
  FUZZ_CHECK(r.status != 400, "bad data is never 400");
  if (r.file.valid()) {
    struct stat st {};
    FUZZ_CHECK(::fstat(r.file.get(), &st) == 0, "the reply's file");
    FUZZ_CHECK(r.offset >= 0 && r.length >= 0 && r.offset + r.length <= st.st_size,
               "a reply from a file stays within it");
  }
  return 0;
}
