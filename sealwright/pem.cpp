#include "sealwright/pem.hpp"

#include "sealwright/errors.hpp"

namespace sealwright {

base::Result<std::string> PEMFromString(std::string_view text) {
  if (text.find(kPEMBegin) == std::string_view::npos) return ErrPEMDoesNotExist();
  const std::string begin = std::string(kPEMBegin) + "\n";
  size_t at = text.find(begin);
  if (at == std::string_view::npos) return ErrPEMDoesNotExist();
  std::string_view piece = text.substr(at + begin.size());
  // The piece runs up to the next begin line, if there is one.
  piece = piece.substr(0, piece.find(begin));
  const std::string end = "\n" + std::string(kPEMEnd);
  std::string_view body = piece.substr(0, piece.find(end));
  if (body.empty()) return ErrPEMDoesNotExist();
  return std::string(body);
}

std::optional<std::string> PEMSearchString(std::string_view text) {
  auto body = PEMFromString(text);
  if (!body.ok()) return std::nullopt;
  return std::move(*body);
}

}  // namespace sealwright
