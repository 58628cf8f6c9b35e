/*
 * Forwards each reason phrase lookup to the status table in base/.
 */
#include "devservice/status.hpp"

#include "base/http_status.hpp"

namespace devservice {

std::string_view ReasonPhrase(int code) { return base::StatusText(code); }

}  // namespace devservice
