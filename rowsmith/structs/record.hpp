// rowsmith/structs/record: the field table of a described record type.
//
// C++ has no reflection, so each record that the statement library describes
// declares its fields once, in declaration order, with their tags, right after
// the type, in the same namespace:
//
//   struct Sample {
//     int64_t ID = 0;
//     bool Current = false;
//     std::string Path;
//     base::Time ModTime;
//     base::Time UpdatedAt;
//   };
//   ROWSMITH_RECORD(Sample,
//       ROWSMITH_FIELD(ID, R"(rowsmith_access:"hidden")"),
//       ROWSMITH_FIELD(Current, R"(rowsmith_current:"ID")"),
//       ROWSMITH_FIELD(Path, R"(db:"path")"),
//       ROWSMITH_FIELD(ModTime, R"(db:"modtime")"),
//       ROWSMITH_FIELD(UpdatedAt, R"(db:"updated_at" rowsmith_dbtype:"timestamp_current")"));
//
// Tags use the familiar `key:"value"` form, separated by blanks. The table
// reads and writes values through member pointers, so naming a member that is
// not public does not compile. On first use the table checks itself against
// the type and ends the process when it is wrong: every member must be listed
// exactly once and in declaration order (members are counted by aggregate
// initialisation, order is checked by member offsets). CheckFieldTable<T>()
// gives the same verdict as an error, for tests.
//
// Member types: bool, the fixed-width integers, float, double, std::string,
// base::Time, structs::Value (an open-typed field), and lists and maps of
// those (which have no column). Records are handed to the library's
// operations as ConstRecord / MutRecord views, made implicitly from any
// described record. Field tables are immutable after their first use and safe
// to share between threads.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "rowsmith/structs/value.hpp"

namespace rowsmith::structs {

// Poison declaration: the real ones are found by argument-dependent lookup in
// the record's namespace.
void RowsmithFieldTable() = delete;

// Reads and writes one member of a record given as an untyped pointer.
class FieldAccess {
 public:
  virtual ~FieldAccess() = default;
  virtual Value Get(const void* record) const = 0;
  virtual Error Set(void* record, const Value& v) const = 0;
  virtual size_t Offset() const = 0;  // of the member in a record, for the order check
};

// The description of one field.
struct FieldInfo {
  std::string name;                                       // as declared, e.g. "GroupID"
  Kind kind = Kind::Invalid;                              // of the member type
  std::vector<std::pair<std::string, std::string>> tags;  // in the order written
  std::shared_ptr<const FieldAccess> access;

  // The value of a tag; empty when absent.
  std::string_view Tag(std::string_view key) const;
};

class FieldTable {
 public:
  FieldTable(std::string typeName, const std::type_info& type, std::vector<FieldInfo> fields);
  const std::string& TypeName() const { return typeName_; }
  const std::type_info& Type() const { return *type_; }
  const std::vector<FieldInfo>& Fields() const { return fields_; }
  // The field with exactly this declared name, or nullptr.
  const FieldInfo* Find(std::string_view name) const;
  // The first field whose `db` tag equals column or, for a field without a
  // `db` tag, whose lower-cased name equals it; nullptr when there is none.
  const FieldInfo* ByColumn(std::string_view column) const;

 private:
  std::string typeName_;
  const std::type_info* type_;
  std::vector<FieldInfo> fields_;
  // Column name -> index in fields_, made once: a scan maps every column of
  // every query it reads through it.
  std::map<std::string, size_t, std::less<>> columns_;
};

// Parses `key:"value" key2:"v2"`; a malformed text is an error.
base::Result<std::vector<std::pair<std::string, std::string>>> ParseTags(std::string_view text);

template <typename R>
concept Described = requires(const R* p) {
  { RowsmithFieldTable(p) } -> std::same_as<const FieldTable&>;
};

template <Described R>
const FieldTable& TableOf() {
  return RowsmithFieldTable(static_cast<const R*>(nullptr));
}

// A read-only view of a described record.
class ConstRecord {
 public:
  template <Described R>
  ConstRecord(const R& r) : table_(&TableOf<R>()), p_(&r) {}  // NOLINT: implicit by design
  ConstRecord(const FieldTable& t, const void* p) : table_(&t), p_(p) {}
  const FieldTable& table() const { return *table_; }
  const void* ptr() const { return p_; }
  Value Get(const FieldInfo& f) const { return f.access->Get(p_); }

 private:
  const FieldTable* table_;
  const void* p_;
};

// A writable view of a described record (used by scanning).
class MutRecord {
 public:
  template <Described R>
  MutRecord(R& r) : table_(&TableOf<R>()), p_(&r) {}  // NOLINT: implicit by design
  MutRecord(const FieldTable& t, void* p) : table_(&t), p_(p) {}
  const FieldTable& table() const { return *table_; }
  void* ptr() const { return p_; }
  operator ConstRecord() const { return ConstRecord(*table_, p_); }  // NOLINT
  Error Set(const FieldInfo& f, const Value& v) const { return f.access->Set(p_, v); }

 private:
  const FieldTable* table_;
  void* p_;
};

// An owned record of some described type, for prototypes (dbstruct::Struct).
class AnyRecord {
 public:
  AnyRecord() = default;  // holds nothing
  template <Described R>
  AnyRecord(R r)  // NOLINT: implicit by design
      : table_(&TableOf<R>()), p_(std::make_shared<R>(std::move(r))) {}
  bool empty() const { return p_ == nullptr; }
  ConstRecord view() const { return ConstRecord(*table_, p_.get()); }
  operator ConstRecord() const { return view(); }  // NOLINT
  const FieldTable& table() const { return *table_; }

 private:
  const FieldTable* table_ = nullptr;
  std::shared_ptr<const void> p_;
};

namespace detail {

template <typename R, typename T>
class MemberAccess final : public FieldAccess {
 public:
  explicit MemberAccess(T R::*m) : m_(m) {}
  Value Get(const void* record) const override {
    return ValueTraits<T>::Get(static_cast<const R*>(record)->*m_);
  }
  Error Set(void* record, const Value& v) const override {
    return ValueTraits<T>::Set(static_cast<R*>(record)->*m_, v);
  }
  size_t Offset() const override {
    static const R probe{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(probe.*m_)) -
                               reinterpret_cast<const char*>(&probe));
  }

 private:
  T R::*m_;
};

// Counts the members of an aggregate: the largest n for which R{x1..xn}
// compiles with placeholders that convert to anything.
struct AnyInit {
  template <typename U>
  operator U&() const&&;  // NOLINT: declared only, used in unevaluated contexts
};

template <typename R, typename... A>
constexpr size_t CountMembers() {
  if constexpr (requires { R{std::declval<A>()..., AnyInit{}}; }) {
    return CountMembers<R, A..., AnyInit>();
  } else {
    return sizeof...(A);
  }
}

struct FieldDecl {
  std::string name;
  Kind kind;
  std::string_view tags;
  std::shared_ptr<const FieldAccess> access;
};

// Builds and checks a table; a wrong table ends the process with the error.
FieldTable BuildTable(std::string typeName, const std::type_info& type,
                      std::vector<FieldDecl> decls, size_t memberCount);
base::Error CheckTable(const FieldTable& t, size_t memberCount);

}  // namespace detail

template <typename R, typename T>
detail::FieldDecl MakeField(std::string name, T R::*member, std::string_view tags) {
  return {std::move(name), ValueTraits<T>::kKind, tags,
          std::make_shared<detail::MemberAccess<R, T>>(member)};
}

// The number of members the record type has (0 when it is not an aggregate:
// then only the order is checked).
template <typename R>
constexpr size_t MemberCount() {
  if constexpr (std::is_aggregate_v<R>) {
    return detail::CountMembers<R>();
  } else {
    return 0;
  }
}

// The table's check as an error value, e.g. "field table of File lists 20 of
// its 21 members".
template <Described R>
base::Error CheckFieldTable() {
  return detail::CheckTable(TableOf<R>(), MemberCount<R>());
}

}  // namespace rowsmith::structs

// Declares the field table of Type; write it at namespace scope in Type's
// namespace, after the type. Each argument is a ROWSMITH_FIELD.
#define ROWSMITH_RECORD(Type, ...)                                                                 \
  [[maybe_unused]] inline const ::rowsmith::structs::FieldTable& RowsmithFieldTable(const Type*) { \
    using RowsmithSelf = Type;                                                                     \
    static const ::rowsmith::structs::FieldTable table = ::rowsmith::structs::detail::BuildTable(  \
        #Type, typeid(Type), {__VA_ARGS__}, ::rowsmith::structs::MemberCount<Type>());             \
    return table;                                                                                  \
  }

// One field: the member's name and its tag text (may be empty).
#define ROWSMITH_FIELD(member, tags) \
  ::rowsmith::structs::MakeField(#member, &RowsmithSelf::member, tags)
