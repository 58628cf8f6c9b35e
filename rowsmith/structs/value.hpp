// rowsmith/structs/value: the dynamic value of one record field or one SQL cell.
//
// A Value carries the field's kind (so an int32 field's value still reports
// "int32") and its content: nothing (NULL / an empty open-typed field), a
// boolean, a signed or unsigned 64-bit integer, a float, a text, a time, or,
// for lists, maps and other types that have no column, their default text form
// ("[a b]", "map[k:v]"), which is all the statement library ever needs of them.
// ValueTraits<T> says how a C++ member type becomes a Value and how a cell read
// from a database is stored back into it. Values are plain data, thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace rowsmith::structs {

using Error = base::Error;

// The category of a value's type, named as the statement library names it.
enum class Kind {
  Invalid,  // no value at all (an empty open-typed field, a NULL cell)
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  String,
  Time,
  Struct,
  Slice,
  Map,
  Pointer,
  Interface,
};

// "bool", "int64", "string", "time", "slice", "invalid", ...
std::string_view KindName(Kind k);
bool IsSignedKind(Kind k);
bool IsUnsignedKind(Kind k);  // uintptr included
bool IsIntegerKind(Kind k);
bool IsFloatKind(Kind k);

class Value {
 public:
  // The text form of a value that has no column type (list, map, ...).
  struct Opaque {
    std::string text;
    friend bool operator==(const Opaque&, const Opaque&) = default;
  };
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               base::Time, Opaque>;

  Value() = default;  // no value
  Value(bool b) : kind_(Kind::Bool), v_(b) {}
  Value(int8_t i) : kind_(Kind::Int8), v_(int64_t{i}) {}
  Value(int16_t i) : kind_(Kind::Int16), v_(int64_t{i}) {}
  Value(int32_t i) : kind_(Kind::Int32), v_(int64_t{i}) {}
  Value(int64_t i) : kind_(Kind::Int64), v_(i) {}
  Value(uint8_t i) : kind_(Kind::Uint8), v_(uint64_t{i}) {}
  Value(uint16_t i) : kind_(Kind::Uint16), v_(uint64_t{i}) {}
  Value(uint32_t i) : kind_(Kind::Uint32), v_(uint64_t{i}) {}
  Value(uint64_t i) : kind_(Kind::Uint64), v_(i) {}
  Value(float f) : kind_(Kind::Float32), v_(double{f}) {}
  Value(double f) : kind_(Kind::Float64), v_(f) {}
  Value(std::string s) : kind_(Kind::String), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(const char* s) : kind_(Kind::String), v_(std::string(s)) {}
  Value(base::Time t) : kind_(Kind::Time), v_(t) {}
  // A value of another kind (Slice, Map, Struct, ...) with its text form.
  static Value Other(Kind kind, std::string text) {
    Value v;
    v.kind_ = kind;
    v.v_ = Opaque{std::move(text)};
    return v;
  }
  // A value with an explicit kind over a given storage (used by drivers).
  static Value WithKind(Kind kind, Storage s) {
    Value v;
    v.kind_ = kind;
    v.v_ = std::move(s);
    return v;
  }

  Kind kind() const { return kind_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsUint() const { return std::holds_alternative<uint64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsTime() const { return std::holds_alternative<base::Time>(v_); }
  bool IsOpaque() const { return std::holds_alternative<Opaque>(v_); }

  // Accessors; calling the wrong one is a programming error (std::get throws,
  // which ends the process under -fno-exceptions-style use).
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsText() const { return std::get<std::string>(v_); }
  base::Time AsTime() const { return std::get<base::Time>(v_); }
  const Storage& storage() const { return v_; }

  // The default text form, as Go's %v prints it: "true", "42", "1.5", the text
  // itself, RFC 3339 for a time, "<nil>" for no value, the stored text form
  // for other kinds.
  std::string String() const;

  friend bool operator==(const Value& a, const Value& b) {
    return a.kind_ == b.kind_ && a.v_ == b.v_;
  }

 private:
  Kind kind_ = Kind::Invalid;
  Storage v_;
};

// Reading a cell back into a member: conversions that lose nothing are done,
// NULL gives the zero value, anything else is an error naming both types.
Error AssignBool(bool& dst, const Value& src);
Error AssignInt(int64_t& dst, const Value& src, int64_t min, int64_t max);
Error AssignUint(uint64_t& dst, const Value& src, uint64_t max);
Error AssignFloat(double& dst, const Value& src);
Error AssignText(std::string& dst, const Value& src);
// A text in any of the stored time forms; a text that fits none gives the zero
// time (the table's own rule), a number is read as Unix seconds.
Error AssignTime(base::Time& dst, const Value& src);

// ValueTraits<T>: kind, Value conversion and assignment for a member type.
template <typename T, typename = void>
struct ValueTraits;  // an undeclared type is a compile error in the field table

template <>
struct ValueTraits<bool> {
  static constexpr Kind kKind = Kind::Bool;
  static Value Get(const bool& v) { return Value(v); }
  static Error Set(bool& dst, const Value& src) { return AssignBool(dst, src); }
};

template <typename T>
struct ValueTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                       !std::is_same_v<T, char>>> {
  static constexpr Kind kKind = std::is_signed_v<T> ? (sizeof(T) == 1   ? Kind::Int8
                                                       : sizeof(T) == 2 ? Kind::Int16
                                                       : sizeof(T) == 4 ? Kind::Int32
                                                                        : Kind::Int64)
                                                    : (sizeof(T) == 1   ? Kind::Uint8
                                                       : sizeof(T) == 2 ? Kind::Uint16
                                                       : sizeof(T) == 4 ? Kind::Uint32
                                                                        : Kind::Uint64);
  static Value Get(const T& v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::WithKind(kKind, int64_t{v});
    } else {
      return Value::WithKind(kKind, uint64_t{v});
    }
  }
  static Error Set(T& dst, const Value& src) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (auto e = AssignInt(x, src, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
        return e;
      dst = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (auto e = AssignUint(x, src, std::numeric_limits<T>::max())) return e;
      dst = static_cast<T>(x);
    }
    return {};
  }
};

template <typename T>
struct ValueTraits<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr Kind kKind = sizeof(T) == 4 ? Kind::Float32 : Kind::Float64;
  static Value Get(const T& v) { return Value::WithKind(kKind, double{v}); }
  static Error Set(T& dst, const Value& src) {
    double x = 0;
    if (auto e = AssignFloat(x, src)) return e;
    dst = static_cast<T>(x);
    return {};
  }
};

template <>
struct ValueTraits<std::string> {
  static constexpr Kind kKind = Kind::String;
  static Value Get(const std::string& v) { return Value(v); }
  static Error Set(std::string& dst, const Value& src) { return AssignText(dst, src); }
};

template <>
struct ValueTraits<base::Time> {
  static constexpr Kind kKind = Kind::Time;
  static Value Get(const base::Time& v) { return Value(v); }
  static Error Set(base::Time& dst, const Value& src) { return AssignTime(dst, src); }
};

// An open-typed field: whatever it holds decides its kind; empty holds nothing.
template <>
struct ValueTraits<Value> {
  static constexpr Kind kKind = Kind::Interface;
  static Value Get(const Value& v) { return v; }
  static Error Set(Value& dst, const Value& src) {
    dst = src;
    return {};
  }
};

Error UnsupportedScan(Kind kind);

// Lists and maps have no column; they keep their Go-style text form.
template <typename E>
struct ValueTraits<std::vector<E>> {
  static constexpr Kind kKind = Kind::Slice;
  static Value Get(const std::vector<E>& v) {
    std::string text = "[";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) text += ' ';
      text += ValueTraits<E>::Get(v[i]).String();
    }
    text += ']';
    return Value::Other(kKind, std::move(text));
  }
  static Error Set(std::vector<E>&, const Value&) { return UnsupportedScan(kKind); }
};

template <typename E>
struct ValueTraits<std::map<std::string, E>> {
  static constexpr Kind kKind = Kind::Map;
  static Value Get(const std::map<std::string, E>& m) {
    std::string text = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) text += ' ';
      first = false;
      text += k;
      text += ':';
      text += ValueTraits<E>::Get(v).String();
    }
    text += ']';
    return Value::Other(kKind, std::move(text));
  }
  static Error Set(std::map<std::string, E>&, const Value&) { return UnsupportedScan(kKind); }
};

}  // namespace rowsmith::structs
