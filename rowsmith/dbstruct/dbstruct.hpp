// rowsmith/dbstruct: one table's description.
//
// A Struct names a table, the record type whose fields are its columns (held
// as a prototype record whose values are not used) and the index field whose
// column is the integer primary key. Plain data, safe to share once built.
#pragma once

#include <string>

#include "rowsmith/structs/record.hpp"
#include "rowsmith/structs/structfields/structfields.hpp"

namespace rowsmith::dbstruct {

struct Struct {
  structs::AnyRecord InputStruct;
  std::string Name;
  std::string IndexName;

  // The column name of the index field ("id" for "ID").
  std::string IndexDBName() const;
  // The record's Fields with this table's index field.
  structs::structfields::Fields Fields() const;
};

template <structs::Described R>
Struct New(R prototype, std::string name, std::string indexName) {
  return Struct{structs::AnyRecord(std::move(prototype)), std::move(name), std::move(indexName)};
}

}  // namespace rowsmith::dbstruct
