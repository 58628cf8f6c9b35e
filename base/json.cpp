#include "base/json.hpp"

namespace base {

std::string DumpJSON(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(ErrorKind::Data, std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace base
