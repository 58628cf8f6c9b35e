/*
 * Names value kinds, renders values as text and converts database cells into C++ members. The
 * Assign functions choose a conversion by the content a Value holds, not by its declared kind, and
 * store to the destination only once the conversion has succeeded, so a failed call leaves the old
 * content in place. An empty Error means success. Refusals go through one helper that describes
 * the source value and names the wanted type. Times pass through the database text form when they
 * are read from or stored as text.
 */
#include "rowsmith/structs/value.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "rowsmith/structs/timeform.hpp"

namespace rowsmith::structs {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Invalid:
      return "invalid";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Int8:
      return "int8";
    case Kind::Int16:
      return "int16";
    case Kind::Int32:
      return "int32";
    case Kind::Int64:
      return "int64";
    case Kind::Uint:
      return "uint";
    case Kind::Uint8:
      return "uint8";
    case Kind::Uint16:
      return "uint16";
    case Kind::Uint32:
      return "uint32";
    case Kind::Uint64:
      return "uint64";
    case Kind::Uintptr:
      return "uintptr";
    case Kind::Float32:
      return "float32";
    case Kind::Float64:
      return "float64";
    case Kind::String:
      return "string";
    case Kind::Time:
      return "time";
    case Kind::Struct:
      return "struct";
    case Kind::Slice:
      return "slice";
    case Kind::Map:
      return "map";
    case Kind::Pointer:
      return "ptr";
    case Kind::Interface:
      return "interface";
  }
  // Reached only when k holds a number that matches no enumerator; the switch has no default.
  return "invalid";
}

bool IsSignedKind(Kind k) {
  return k == Kind::Int || k == Kind::Int8 || k == Kind::Int16 || k == Kind::Int32 ||
         k == Kind::Int64;
}
bool IsUnsignedKind(Kind k) {
  return k == Kind::Uint || k == Kind::Uint8 || k == Kind::Uint16 || k == Kind::Uint32 ||
         k == Kind::Uint64 || k == Kind::Uintptr;
}
bool IsIntegerKind(Kind k) { return IsSignedKind(k) || IsUnsignedKind(k); }
bool IsFloatKind(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }

namespace {

// Go's time.Time String(): "2006-01-02 15:04:05.999999999 +0000 UTC".
std::string GoTimeString(base::Time t) {
  base::Time::Civil c = t.UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nsec) {
    // Unlike a general trim, this needs no empty check: nsec is not zero here, so a nonzero digit
    // stops the loop.
    std::string frac = fmt::format("{:09d}", c.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  return out + " +0000 UTC";
}

// Builds the source half of a conversion error. Text is quoted, escaped and cut to 40 bytes so
// that a large cell can't flood the message; other values show their kind and full text form, as
// in "int64 300".
std::string Describe(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsText()) return fmt::format("text {:?}", v.AsText().substr(0, 40));
  return fmt::format("{} {}", KindName(v.kind()), v.String());
}

// For the text abc and an integer target the message reads: converting text "abc" to an integer is
// unsupported.
Error CannotConvert(const Value& src, std::string_view to) {
  return Error(base::ErrorKind::Data,
               fmt::format("converting {} to {} is unsupported", Describe(src), to));
}

// from_chars accepts a leading '-' but not '+', so a plus sign is removed first. The end pointer
// must reach the end of the text, which refuses "12abc" and "1.5"; out-of-range numbers fail
// through ec.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}
bool ParseUint(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string Value::String() const {
  // The visitor picks its branch at compile time for each alternative of the storage. The final
  // else is left with Opaque alone, so a new alternative without a text member would fail to
  // compile there.
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, int64_t> || std::is_same_v<X, uint64_t>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<X, double>) {
          return fmt::format("{}", x);
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, base::Time>) {
          return GoTimeString(x);
        } else {
          return x.text;
        }
      },
      v_);
}

// Integers count as true when nonzero. Text must match one of the listed spellings exactly, so
// "True" and "yes" are errors, as are floats and times.
Error AssignBool(bool& dst, const Value& src) {
  if (src.IsNull()) {
    dst = false;
  } else if (src.IsBool()) {
    dst = src.AsBool();
  } else if (src.IsInt()) {
    dst = src.AsInt() != 0;
  } else if (src.IsUint()) {
    dst = src.AsUint() != 0;
  } else if (src.IsText()) {
    const std::string& t = src.AsText();
    if (t == "1" || t == "t" || t == "true" || t == "TRUE" || t == "T") {
      dst = true;
    } else if (t == "0" || t == "f" || t == "false" || t == "FALSE" || t == "F") {
      dst = false;
    } else {
      return CannotConvert(src, "bool");
    }
  } else {
    return CannotConvert(src, "bool");
  }
  return {};
}

// Content is first widened to int64_t, then held against the target's range. An int8 member passes
// -128 and 127, so a cell of 300 converts to v = 300 and is refused by the last check instead of
// being truncated.
Error AssignInt(int64_t& dst, const Value& src, int64_t min, int64_t max) {
  int64_t v = 0;
  if (src.IsNull()) {
    v = 0;
  } else if (src.IsInt()) {
    v = src.AsInt();
  } else if (src.IsUint()) {
    // Compared as unsigned before the cast, because a value of 2^63 or more would turn negative as
    // int64_t and could slip past the check against max.
    if (src.AsUint() > static_cast<uint64_t>(max)) return CannotConvert(src, "a smaller integer");
    v = static_cast<int64_t>(src.AsUint());
  } else if (src.IsBool()) {
    v = src.AsBool() ? 1 : 0;
  } else if (src.IsFloat()) {
    double d = src.AsFloat();
    // Casting a double outside the int64_t range is undefined behaviour, so the limits sit just
    // inside 2^63, about 9.22e18. NaN fails the trunc comparison since it never equals itself,
    // infinities fail the limits, and 1.5 fails because trunc gives 1.
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return CannotConvert(src, "an integer");
    v = static_cast<int64_t>(d);
  } else if (src.IsText()) {
    if (!ParseInt(src.AsText(), v)) return CannotConvert(src, "an integer");
  } else {
    return CannotConvert(src, "an integer");
  }
  if (v < min || v > max) return CannotConvert(src, "a smaller integer");
  dst = v;
  return {};
}

// Follows the same plan as AssignInt with only an upper bound, since negative integers and floats
// are turned away in their own branches.
Error AssignUint(uint64_t& dst, const Value& src, uint64_t max) {
  uint64_t v = 0;
  if (src.IsNull()) {
    v = 0;
  } else if (src.IsUint()) {
    v = src.AsUint();
  } else if (src.IsInt()) {
    // Without this test -1 would wrap to the largest uint64_t and be accepted for a 64-bit member.
    if (src.AsInt() < 0) return CannotConvert(src, "an unsigned integer");
    v = static_cast<uint64_t>(src.AsInt());
  } else if (src.IsBool()) {
    v = src.AsBool() ? 1 : 0;
  } else if (src.IsFloat()) {
    double d = src.AsFloat();
    // The upper limit stays below 2^64, about 1.845e19, so the cast that follows is defined.
    if (std::trunc(d) != d || d < 0 || d > 1.8e19) return CannotConvert(src, "an unsigned integer");
    v = static_cast<uint64_t>(d);
  } else if (src.IsText()) {
    if (!ParseUint(src.AsText(), v)) return CannotConvert(src, "an unsigned integer");
  } else {
    return CannotConvert(src, "an unsigned integer");
  }
  if (v > max) return CannotConvert(src, "a smaller unsigned integer");
  dst = v;
  return {};
}

Error AssignFloat(double& dst, const Value& src) {
  if (src.IsNull()) {
    dst = 0;
  } else if (src.IsFloat()) {
    dst = src.AsFloat();
  } else if (src.IsInt()) {
    dst = static_cast<double>(src.AsInt());
  } else if (src.IsUint()) {
    dst = static_cast<double>(src.AsUint());
  } else if (src.IsText()) {
    const std::string& t = src.AsText();
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // The whole text must be one number: "1.5" is stored, while "1.5x" and an empty text are
    // errors.
    if (ec != std::errc() || p != t.data() + t.size() || t.empty())
      return CannotConvert(src, "a float");
    dst = d;
  } else {
    return CannotConvert(src, "a float");
  }
  return {};
}

Error AssignText(std::string& dst, const Value& src) {
  if (src.IsNull()) {
    dst.clear();
  } else if (src.IsText()) {
    dst = src.AsText();
  } else if (src.IsInt() || src.IsUint() || src.IsFloat() || src.IsBool()) {
    dst = src.String();
  } else if (src.IsTime()) {
    // String() would end the time in " +0000 UTC", which ParseDBTime rejects; the database form
    // can be read back by AssignTime.
    dst = FormatDBTime(src.AsTime());
  } else {
    return CannotConvert(src, "a text");
  }
  return {};
}

Error AssignTime(base::Time& dst, const Value& src) {
  if (src.IsNull()) {
    dst = base::Time();
  } else if (src.IsTime()) {
    dst = src.AsTime();
  } else if (src.IsText()) {
    // An unreadable text therefore produces no error here, and a caller can't tell it from a
    // stored zero time.
    dst = ParseDBTime(src.AsText()).value_or(base::Time());
  } else if (src.IsInt()) {
    dst = base::Time::FromUnix(src.AsInt());
  } else {
    return CannotConvert(src, "a time");
  }
  return {};
}

// Called by the list and map traits without looking at the cell, so even NULL is refused for those
// members. The error kind is Invalid rather than Data because the member's type is at issue, not
// the content.
Error UnsupportedScan(Kind kind) {
  return Error(base::ErrorKind::Invalid,
               fmt::format("reading a {} field from a database is unsupported", KindName(kind)));
}

}  // namespace rowsmith::structs
