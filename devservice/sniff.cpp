// Content sniffing for the hash text of content the service makes itself.
//
// The agent names every file by a hash text that holds the file's media type
// and compares the service's texts with its own, so the service takes the
// media type from the same fixed table in base/.
#include "base/mediatype.hpp"
#include "devservice/digest.hpp"

namespace devservice {

std::string SniffMediaType(std::string_view head, bool truncated) {
  return base::MediaType(head, truncated);
}

}  // namespace devservice
