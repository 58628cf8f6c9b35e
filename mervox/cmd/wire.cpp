#include "mervox/cmd/wire.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/strings.hpp"

namespace mervox::cmd {
namespace {

const char* KindName(const OrderedJson& j) {
  switch (j.type()) {
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Result<OrderedJson> Parse(std::string_view text) {
  if (base::TrimSpace(text).empty())
    return base::Error(base::ErrorKind::Data, "unexpected end of JSON input");
  // The plaintext of a request is read before its stamp is checked: the
  // bounded reader keeps a replayed hostile envelope from costing more than
  // a few times its size, and keeps every later walk over it shallow.
  return base::ParseOrderedJSON(text);
}

base::Error Mismatch(const OrderedJson& v, std::string_view field, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) what = "number " + v.dump();
  return base::Error(base::ErrorKind::Data,
                     fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                 what, field, type));
}

// Go's shortest %g of a float64 ("%v").
std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits, as to_chars does.
    return sci;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string GoSharp(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "interface {}(nil)";
    case base::Json::value_t::string:
      return base::Quote(v.get<std::string>());
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(GoSharp(e));
      return fmt::format("[]interface {{}}{{{}}}", base::Join(parts, ", "));
    }
    case base::Json::value_t::object: {
      std::vector<std::string> parts;
      for (const auto& [k, e] : v.items()) parts.push_back(base::Quote(k) + ":" + GoSharp(e));
      return fmt::format("map[string]interface {{}}{{{}}}", base::Join(parts, ", "));
    }
    default:
      return GoFloat(v.get<double>());
  }
}

}  // namespace

base::Error ReadWSRequest(std::string_view plaintext, WSRequest& r) {
  auto j = Parse(plaintext);
  if (!j.ok()) return j.error();
  if (j->is_null()) return {};
  if (!j->is_object())
    return base::Error(
        base::ErrorKind::Data,
        fmt::format("json: cannot unmarshal {} into Go value of type cmd.WSRequest", KindName(*j)));
  for (const auto& [key, v] : j->items()) {
    if (base::EqualFold(key, "Type")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return Mismatch(v, "WSRequest.Type", "string");
      r.Type = v.get<std::string>();
    } else if (base::EqualFold(key, "ID")) {
      r.ID = base::Json(v);
    } else if (base::EqualFold(key, "Data")) {
      r.Data = base::Json(v);
    }
  }
  return {};
}

OrderedJson WSRequestToJson(const WSRequest& r) {
  OrderedJson j = OrderedJson::object();
  j["Type"] = r.Type;
  j["ID"] = OrderedJson(r.ID);
  j["Data"] = OrderedJson(r.Data);
  return j;
}

WSRequest LoginNotice() { return WSRequest{"auth request", "", ""}; }

base::Result<std::vector<WDStatus>> ParseWDStatusList(std::string_view text) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  std::vector<WDStatus> out;
  if (j->is_null()) return out;
  if (!j->is_array())
    return base::Error(base::ErrorKind::Data,
                       fmt::format("json: cannot unmarshal {} into Go value of type []cmd.WDStatus",
                                   KindName(*j)));
  for (const auto& row : *j) {
    WDStatus s;
    if (row.is_null()) {
      out.push_back(s);
      continue;
    }
    if (!row.is_object())
      return base::Error(base::ErrorKind::Data,
                         fmt::format("json: cannot unmarshal {} into Go value of type cmd.WDStatus",
                                     KindName(row)));
    for (const auto& [key, v] : row.items()) {
      if (v.is_null()) continue;
      if (base::EqualFold(key, "Error")) {
        return Mismatch(v, "WDStatus.Error", "error");
      } else if (base::EqualFold(key, "Enabled")) {
        if (!v.is_boolean()) return Mismatch(v, "WDStatus.Enabled", "bool");
        s.Enabled = v.get<bool>();
      } else if (base::EqualFold(key, "GroupID")) {
        if (v.is_number_integer()) {
          if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
            return Mismatch(v, "WDStatus.GroupID", "int64");
          s.GroupID = v.get<int64_t>();
        } else {
          return Mismatch(v, "WDStatus.GroupID", "int64");
        }
      } else if (base::EqualFold(key, "Name") || base::EqualFold(key, "Path") ||
                 base::EqualFold(key, "Status")) {
        std::string field = base::EqualFold(key, "Name")   ? "Name"
                            : base::EqualFold(key, "Path") ? "Path"
                                                           : "Status";
        if (!v.is_string()) return Mismatch(v, "WDStatus." + field, "string");
        (field == "Name" ? s.Name : field == "Path" ? s.Path : s.Status) = v.get<std::string>();
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

OrderedJson WDStatusListToJson(const std::vector<WDStatus>& list) {
  OrderedJson j = OrderedJson::array();
  for (const auto& s : list) {
    OrderedJson row = OrderedJson::object();
    row["Error"] = nullptr;
    row["Enabled"] = s.Enabled;
    row["GroupID"] = s.GroupID;
    row["Name"] = s.Name;
    row["Path"] = s.Path;
    row["Status"] = s.Status;
    j.push_back(std::move(row));
  }
  return j;
}

std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string GoValue(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "<nil>";
    case base::Json::value_t::string:
      return v.get<std::string>();
    case base::Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case base::Json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(GoValue(e));
      return fmt::format("[{}]", base::Join(parts, " "));
    }
    case base::Json::value_t::object: {
      std::vector<std::string> parts;  // the keys are sorted, as Go prints maps
      for (const auto& [k, e] : v.items()) parts.push_back(k + ":" + GoValue(e));
      return fmt::format("map[{}]", base::Join(parts, " "));
    }
    default:
      return GoFloat(v.get<double>());
  }
}

std::string GoRecord(const WSRequest& r) {
  return fmt::format("cmd.WSRequest{{Type:{}, ID:{}, Data:{}}}", base::Quote(r.Type), GoSharp(r.ID),
                     GoSharp(r.Data));
}

}  // namespace mervox::cmd
