/*
 * Serializes Thrift values into one growing byte buffer, in the binary or the compact protocol as
 * protocol_ says. Field methods write a header and then pass the value to the matching bare
 * writer, which also serves list elements after ListHeader. Compact headers depend on the field
 * written before, so BeginStruct and EndStruct must be paired around a struct's fields.
 */
#include "platform/trace/internal/thrift.h"

#include <cstring>

namespace platform::trace::thrift {

namespace {

uint64_t ZigZag(int64_t v) {
  // Small magnitudes of either sign become small unsigned numbers and so short varints: 0, -1, 1,
  // -2 map to 0, 1, 2, 3.
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

}  // namespace

uint8_t Writer::Code(Type t) const {
  if (protocol_ == Protocol::kBinary) {
    switch (t) {
      case Type::kBool:
        return 2;
      case Type::kI32:
        return 8;
      case Type::kI64:
        return 10;
      case Type::kDouble:
        return 4;
      case Type::kString:
        return 11;
      case Type::kStruct:
        return 12;
      case Type::kList:
        return 15;
    }
  }
  switch (t) {
    case Type::kBool:
      return 1;  // true; in a field header the value picks 1 or 2
    case Type::kI32:
      return 5;
    case Type::kI64:
      return 6;
    case Type::kDouble:
      return 7;
    case Type::kString:
      return 8;
    case Type::kStruct:
      return 12;
    case Type::kList:
      return 9;
  }
  return 0;
}

void Writer::Varint(uint64_t v) {
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 goes out as 0xac
  // 0x02.
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void Writer::BigEndian(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void Writer::OnewayMessage(std::string_view method, int32_t seq_id) {
  out_.push_back(static_cast<char>(0x82));             // compact protocol id
  out_.push_back(static_cast<char>(0x01 | (4 << 5)));  // version 1, type ONEWAY
  // Going through 32 bits keeps a negative id at five bytes instead of the ten of a sign-extended
  // 64-bit value.
  Varint(static_cast<uint32_t>(seq_id));
  String(method);
}

// Ids restart from 0 in a nested struct; the pop in EndStruct brings back the outer struct's last
// id, from which its next delta is taken.
void Writer::BeginStruct() { last_field_.push_back(0); }

void Writer::EndStruct() {
  out_.push_back(0);
  last_field_.pop_back();
}

void Writer::Field(int16_t id, Type type) {
  uint8_t code = Code(type);
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(code));
    BigEndian(static_cast<uint16_t>(id), 2);
    return;
  }
  int16_t& last = last_field_.back();
  // The short form packs delta and type into one byte: kI32 with id 3 after id 1 gives 0x25. A
  // repeat, a step back or a gap above 15 does not fit and sends the whole id.
  int delta = id - last;
  if (delta > 0 && delta <= 15) {
    out_.push_back(static_cast<char>((delta << 4) | code));
  } else {
    out_.push_back(static_cast<char>(code));
    Varint(ZigZag(id));
  }
  last = id;
}

void Writer::FieldBool(int16_t id, bool v) {
  if (protocol_ == Protocol::kBinary) {
    Field(id, Type::kBool);
    out_.push_back(v ? 1 : 0);
    return;
  }
  // Compact: the value is the field's type code, 1 true and 2 false.
  Field(id, Type::kBool);
  if (!v) out_.back() = static_cast<char>((out_.back() & 0xf0) | 2);
}

void Writer::FieldI32(int16_t id, int32_t v) {
  Field(id, Type::kI32);
  I32(v);
}

void Writer::FieldI64(int16_t id, int64_t v) {
  Field(id, Type::kI64);
  I64(v);
}

void Writer::FieldDouble(int16_t id, double v) {
  Field(id, Type::kDouble);
  Double(v);
}

void Writer::FieldString(int16_t id, std::string_view v) {
  Field(id, Type::kString);
  String(v);
}

void Writer::FieldList(int16_t id, Type element, size_t size) {
  Field(id, Type::kList);
  ListHeader(element, size);
}

void Writer::ListHeader(Type element, size_t size) {
  uint8_t code = Code(element);
  if (protocol_ == Protocol::kBinary) {
    out_.push_back(static_cast<char>(code));
    BigEndian(static_cast<uint32_t>(size), 4);
  } else if (size < 15) {
    // Three structs give 0x3c. A high half of 0xf marks the long form, so size 15 already needs
    // it; 20 kI64 elements give 0xf6 0x14.
    out_.push_back(static_cast<char>((size << 4) | code));
  } else {
    out_.push_back(static_cast<char>(0xf0 | code));
    Varint(size);
  }
}

void Writer::I32(int32_t v) {
  if (protocol_ == Protocol::kBinary) {
    BigEndian(static_cast<uint32_t>(v), 4);
  } else {
    Varint(ZigZag(v));
  }
}

void Writer::I64(int64_t v) {
  if (protocol_ == Protocol::kBinary) {
    BigEndian(static_cast<uint64_t>(v), 8);
  } else {
    Varint(ZigZag(v));
  }
}

void Writer::Double(double v) {
  uint64_t bits;
  // 1.0 has the bits 0x3ff0000000000000; binary sends the byte 0x3f first, compact sends it last.
  std::memcpy(&bits, &v, sizeof bits);
  if (protocol_ == Protocol::kBinary) {
    BigEndian(bits, 8);
  } else {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
}

void Writer::String(std::string_view v) {
  if (protocol_ == Protocol::kBinary) {
    BigEndian(static_cast<uint32_t>(v.size()), 4);
  } else {
    Varint(v.size());
  }
  out_.append(v);
}

}  // namespace platform::trace::thrift
