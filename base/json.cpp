/*
 * Turns JSON text into a nlohmann document under limits, and documents back into text. The parser
 * sends events to BoundedBuilder, which counts values, open containers and keys before handing the
 * event to dom_, and dom_ fills the caller's root. A refused event returns false, which stops the
 * parser, and the reason waits in error_ until Parse turns it into an error of kind Data.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace base {

namespace {

// Builds the document through nlohmann's own builder, but refuses the event
// that would pass a limit, which stops the reader at once: a body of a million
// "[" costs 65 brackets of work.
template <typename J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // dom_ writes into root, so root must outlive the builder. The false keeps dom_ from throwing on
  // a syntax error; parse_error records it instead.
  BoundedBuilder(J& root, const JSONLimits& limits) : dom_(root, false), limits_(limits) {}

  bool null() { return Value() && dom_.null(); }
  bool boolean(bool v) { return Value() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return Value() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return Value() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return Value() && dom_.number_float(v, s);
  }
  bool string(string_t& v) { return Value() && dom_.string(v); }
  bool binary(binary_t& v) { return Value() && dom_.binary(v); }
  bool start_object(size_t n) { return Open() && dom_.start_object(n); }
  bool key(string_t& k) {
    // Counted before the key is stored: with a limit of 256 the 257th key is refused, and a
    // repeated key counts again.
    if (++members_.back() > limits_.maxMembers)
      return Refuse(fmt::format("an object has more than {} members", limits_.maxMembers));
    return dom_.key(k);
  }
  bool end_object() { return Close() && dom_.end_object(); }
  bool start_array(size_t n) { return Open() && dom_.start_array(n); }
  bool end_array() { return Close() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(size_t pos, const std::string& token, const Exception& ex) {
    // Keeps the first reason if one is already set.
    if (!error_) error_ = std::string("invalid JSON: ") + ex.what();
    return dom_.parse_error(pos, token, ex);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool Refuse(std::string why) {
    error_ = "invalid JSON: " + why;
    return false;
  }
  bool Value() {
    if (++values_ > limits_.maxValues)
      return Refuse(fmt::format("more than {} values", limits_.maxValues));
    return true;
  }
  bool Open() {
    // A container is itself a value, so it uses up one of maxValues before its depth is checked.
    if (!Value()) return false;
    // With a limit of 64, the 65th bracket finds 64 entries here and is refused.
    if (static_cast<int>(members_.size()) >= limits_.maxDepth)
      return Refuse(fmt::format("nested deeper than {} levels", limits_.maxDepth));
    members_.push_back(0);
    return true;
  }
  bool Close() {
    members_.pop_back();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  JSONLimits limits_;
  size_t values_ = 0;
  std::vector<size_t> members_;  // one entry per open container
  std::optional<std::string> error_;
};

template <typename J>
Result<J> Parse(std::string_view text, const JSONLimits& limits) {
  J root;
  BoundedBuilder<J> builder(root, limits);
  try {
    const bool ok = J::sax_parse(text.begin(), text.end(), &builder);
    // A recorded reason comes first because it says more than the plain false from the parser.
    if (builder.error()) return Error(ErrorKind::Data, *builder.error());
    if (!ok) return Error(ErrorKind::Data, "invalid JSON");
  } catch (const std::exception& e) {
    return Error(ErrorKind::Data, std::string("invalid JSON: ") + e.what());
  }
  return root;
}

}  // namespace

std::string DumpJSON(const Json& j) {
  // -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> ParseJSON(std::string_view text, const JSONLimits& limits) {
  return Parse<Json>(text, limits);
}

Result<OrderedJson> ParseOrderedJSON(std::string_view text, const JSONLimits& limits) {
  return Parse<OrderedJson>(text, limits);
}

}  // namespace base
