/*
 * Both methods work out their answer from the prototype record and IndexName on each call, storing
 * nothing in the Struct.
 */
#include "rowsmith/dbstruct/dbstruct.hpp"

#include "rowsmith/structs/structs.hpp"

namespace rowsmith::dbstruct {

std::string Struct::IndexDBName() const { return structs::FieldDBName(InputStruct, IndexName); }

structs::structfields::Fields Struct::Fields() const {
  return structs::structfields::Get(InputStruct, IndexName);
}

}  // namespace rowsmith::dbstruct
