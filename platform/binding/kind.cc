/*
 * Classifies the kinds of the binder's type descriptions: one function gives the name that error
 * texts print, and two predicates sort the integer kinds by sign, which decides the parser
 * SetNumber uses.
 */
#include "platform/binding/record.h"

namespace platform::binding {

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return "bool";
    case Kind::kInt8:
      return "int8";
    case Kind::kInt16:
      return "int16";
    case Kind::kInt32:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kInt:
      return "int";
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint16:
      return "uint16";
    case Kind::kUint32:
      return "uint32";
    case Kind::kUint64:
      return "uint64";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat32:
      return "float32";
    case Kind::kFloat64:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kDuration:
      // Durations share the name of kInt64, so an error text cannot tell the two apart.
      return "int64";
    case Kind::kList:
      return "slice";
    case Kind::kMap:
      return "map";
    case Kind::kRecord:
      return "struct";
    case Kind::kOptional:
      return "ptr";
    case Kind::kAny:
      return "interface";
  }
  return "invalid";
}

// kDuration belongs here because SetNumber fills it from a signed 64-bit integer.
bool IsSignedKind(Kind kind) {
  return kind == Kind::kInt8 || kind == Kind::kInt16 || kind == Kind::kInt32 ||
         kind == Kind::kInt64 || kind == Kind::kInt || kind == Kind::kDuration;
}

bool IsUnsignedKind(Kind kind) {
  return kind == Kind::kUint8 || kind == Kind::kUint16 || kind == Kind::kUint32 ||
         kind == Kind::kUint64 || kind == Kind::kUint;
}

}  // namespace platform::binding
