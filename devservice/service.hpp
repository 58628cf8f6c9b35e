// devservice/service: the service's side of every request, free of any
// HTTP library.
//
// The HTTP server hands each request's head to Begin(), feeds the body to the
// returned Exchange piece by piece as it arrives and sends the Reply that
// Finish() gives. Bodies are never held whole: form fields are kept (up to a
// limit), a file part goes to a temporary file while it is digested, and
// large replies come from files. WebSocket handshakes are judged by
// AdmitPush(); the admitted connections register with hub().
//
// Order of checks for every endpoint: unknown route 404, wrong method 405, a
// failure set by a test control, missing or unknown bearer 401, a group the
// user is not in 403, bad data 422 (never 400: the agent retries 400 forever).
// Thread-safe: requests run concurrently on the server's threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "devservice/blobs.hpp"
#include "devservice/controls.hpp"
#include "devservice/pushhub.hpp"
#include "devservice/store.hpp"

namespace devservice {

struct Header {
  std::string name;
  std::string value;
};

struct RequestHead {
  std::string method;
  std::string target;
  std::vector<Header> headers;
  // The first header of that name (case-insensitive), or empty.
  std::string_view Get(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::vector<Header> headers;  // Content-Length is the server's business
  std::string body;             // used when file is not valid
  UniqueFd file;                // else the body is [offset, offset + length) of file
  int64_t offset = 0;
  int64_t length = 0;
  ReplyFault fault;  // stall or close after some body bytes (test controls)
  int64_t BodySize() const { return file.valid() ? length : static_cast<int64_t>(body.size()); }
};

class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request body, piece by piece.
  virtual void OnBody(std::string_view bytes) = 0;
  // True once the exchange needs none of the rest of the body (it has
  // failed): the server then asks for the reply at once and reads no further.
  virtual bool Done() const { return false; }
  // The body has ended (or Done() holds); the reply to send. Called once.
  virtual Reply Finish() = 0;
};

struct PushAdmission {
  bool ok = false;
  int64_t groupID = 0;
  Reply refusal;  // when not ok
};

class Service {
 public:
  struct Config {
    std::string dataDir;
    bool testControls = false;
  };
  static base::Result<std::unique_ptr<Service>> Create(Store& store, Config config);

  std::unique_ptr<Exchange> Begin(const RequestHead& head);
  // True when the target names the push channel.
  static bool IsPushTarget(std::string_view target);
  PushAdmission AdmitPush(const RequestHead& head);
  PushHub& hub() { return hub_; }

  // "HOST:PORT" the service listens on, for the absolute addresses of the
  // app update feed; set once the server is up.
  void SetPublicAddress(std::string hostPort);

  // Publishes the executable at path under the metadata key platform, with
  // the hash text we make for it (named "mervox", as the agent names its
  // download) or givenHash, which must name the same content.
  // (The path is any absolute one: the command line's --agent-binary.)
  base::Result<std::string> PublishFile(const std::string& platform, const std::string& path,
                                        const std::string& givenHash = {});
  // The same for a file inside the data folder (a path relative to it, or
  // one that starts with it), reached without following symbolic links; the
  // service's own state is refused. For the test control, which has no bearer.
  base::Result<std::string> PublishDataFile(const std::string& platform, const std::string& path,
                                            const std::string& givenHash = {});
  // The same for the executable's bytes.
  base::Result<std::string> PublishBytes(const std::string& platform, std::string_view bytes,
                                         const std::string& givenHash = {});

  // Implementation details shared with the exchanges in service.cpp.
  struct Impl;

 private:
  Service(Store& store, Config config, std::unique_ptr<BlobStore> blobs);
  base::Result<std::string> PublishFd(const std::string& platform, UniqueFd src,
                                      const std::string& name, const std::string& givenHash);
  base::Result<std::string> Install(const std::string& platform, std::unique_ptr<BlobWriter> w,
                                    const std::string& givenHash);
  std::string PublicBase();  // "http://HOST:PORT"
  friend struct Impl;

  Store& store_;
  Config config_;
  std::unique_ptr<BlobStore> blobs_;
  Faults faults_;
  Journal journal_;
  PushHub hub_;
  std::mutex addressMu_;
  std::string publicAddress_;
};

}  // namespace devservice
