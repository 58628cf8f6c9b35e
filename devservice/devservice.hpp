// devservice: the development web file service, as a library.
//
// Instance::Start opens the state in the data folder (made 0700 when
// missing), applies the users, groups and executables of the options, and
// serves HTTP and the push channel on a loopback port until Stop(). The
// program `devservice` is a thin shell around it; tests may run it in the
// same process. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "devservice/options.hpp"

namespace devservice {

class Store;
class Service;
class HttpServer;

class Instance {
 public:
  static base::Result<std::unique_ptr<Instance>> Start(const Options& options);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // "127.0.0.1:PORT".
  std::string Address() const;
  uint16_t Port() const;
  // Ends every connection; the state stays in the data folder.
  void Stop();

 private:
  Instance() = default;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace devservice
