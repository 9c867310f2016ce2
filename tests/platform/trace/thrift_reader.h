// Reads Thrift back for the Jaeger tests, independently of the writer: the
// binary and compact protocols into a tree of values by field id. Throws
// std::runtime_error on anything malformed or truncated.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trace::testing {

// Decodes serialized Thrift structs into trees of ThriftValue nodes, where the wire type decides
// which member of a node is filled and the others keep their defaults. A reader is a forward-only
// cursor: all input passes through Byte or Bytes, which check what remains before they advance
// pos_. Struct and Value call each other for nested data. For a compact message the caller reads
// MessageHeader first, then Struct, and can ask AtEnd whether bytes are left over.
struct ThriftValue {
  int64_t i = 0;  // bool, byte and integers
  double d = 0;
  std::string s;
  std::map<int16_t, ThriftValue> fields;  // a struct
  std::vector<ThriftValue> items;         // a list
  const ThriftValue& at(int16_t id) const {
    auto it = fields.find(id);
    if (it == fields.end()) throw std::runtime_error("no field " + std::to_string(id));
    return it->second;
  }
  bool has(int16_t id) const { return fields.count(id) > 0; }
};

class ThriftReader {
 public:
  ThriftReader(std::string_view data, bool compact) : data_(data), compact_(compact) {}

  // A compact message header; the method name.
  std::string MessageHeader(uint8_t* type, int32_t* seq) {
    if (Byte() != 0x82) throw std::runtime_error("not the compact protocol");
    uint8_t vt = Byte();
    // The low five bits are the version, the top three the message type: 0x21 is version 1, type
    // 1.
    if ((vt & 0x1f) != 1) throw std::runtime_error("compact version");
    *type = vt >> 5;
    *seq = static_cast<int32_t>(Varint());
    return Bytes(Varint());
  }

  ThriftValue Struct() {
    ThriftValue v;
    int16_t last = 0;
    while (true) {
      uint8_t b = Byte();
      // A zero byte ends a struct in both protocols; nested structs rely on it, as they carry no
      // length.
      if (b == 0) return v;
      int16_t id;
      uint8_t type;
      if (compact_) {
        type = b & 0x0f;
        // A nonzero high nibble is the distance from the previous id: after field 1, 0x15 is field
        // 2 of type 5. Zero means the full id follows as a zigzag varint.
        id = (b >> 4) != 0 ? static_cast<int16_t>(last + (b >> 4))
                           : static_cast<int16_t>(ZigZag(Varint()));
        last = id;
        // No value byte follows here, so calling Value would eat the next field's header.
        if (type == 1 || type == 2) {  // the value is in the type
          v.fields[id].i = type == 1;
          continue;
        }
      } else {
        type = b;
        id = static_cast<int16_t>(Big(2));
      }
      v.fields[id] = Value(type);
    }
  }

  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  ThriftValue Value(uint8_t type) {
    ThriftValue v;
    if (compact_) {
      switch (type) {
        case 1:
        case 2:
          v.i = Byte() == 1;
          return v;  // in a list
        case 3:
          v.i = static_cast<int8_t>(Byte());
          return v;
        case 4:
        case 5:
        case 6:
          v.i = ZigZag(Varint());
          return v;
        case 7: {
          uint64_t bits = 0;
          // Compact doubles come lowest byte first, unlike the binary protocol's, which Big reads
          // highest first.
          for (int k = 0; k < 8; ++k) bits |= uint64_t(Byte()) << (8 * k);
          std::memcpy(&v.d, &bits, 8);
          return v;
        }
        case 8:
          v.s = Bytes(Varint());
          return v;
        case 9: {
          uint8_t h = Byte();
          // Size and element type share a byte: 0x3c is three structs. A size nibble of 15 says
          // the real count follows.
          uint64_t n = h >> 4;
          if (n == 15) n = Varint();
          for (uint64_t k = 0; k < n; ++k) v.items.push_back(Value(h & 0x0f));
          return v;
        }
        case 12:
          return Struct();
      }
    } else {
      switch (type) {
        case 2:
        case 3:
          v.i = static_cast<int8_t>(Byte());
          return v;
        case 4: {
          uint64_t bits = Big(8);
          std::memcpy(&v.d, &bits, 8);
          return v;
        }
        case 6:
          // The narrowing cast restores the sign: 0xffff becomes -1, not 65535.
          v.i = static_cast<int16_t>(Big(2));
          return v;
        case 8:
          v.i = static_cast<int32_t>(Big(4));
          return v;
        case 10:
          v.i = static_cast<int64_t>(Big(8));
          return v;
        case 11:
          v.s = Bytes(Big(4));
          return v;
        case 12:
          return Struct();
        case 15: {
          uint8_t et = Byte();
          uint64_t n = Big(4);
          for (uint64_t k = 0; k < n; ++k) v.items.push_back(Value(et));
          return v;
        }
      }
    }
    // An unknown type has no known length, so it cannot be skipped.
    throw std::runtime_error("type " + std::to_string(type));
  }
  uint8_t Byte() {
    if (pos_ >= data_.size()) throw std::runtime_error("truncated");
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint64_t Varint() {
    uint64_t v = 0;
    // Seven bits a byte, lowest group first: ac 02 is 0x2c + (2 << 7) = 300. An eleventh byte is
    // never read.
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = Byte();
      v |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    throw std::runtime_error("varint");
  }
  static int64_t ZigZag(uint64_t v) {
    // Undoes the sign folding: 0, 1, 2, 3 become 0, -1, 1, -2.
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
  }
  uint64_t Big(int n) {
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v = (v << 8) | Byte();
    return v;
  }
  std::string Bytes(uint64_t n) {
    // Comparing with what remains, instead of adding n to pos_, cannot overflow on a huge length.
    if (n > data_.size() - pos_) throw std::runtime_error("truncated");
    std::string s(data_.substr(pos_, n));
    pos_ += n;
    return s;
  }

  // Not owned: the bytes must outlive the reader.
  std::string_view data_;
  bool compact_;
  size_t pos_ = 0;
};

}  // namespace platform::trace::testing
