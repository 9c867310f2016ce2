// A small Thrift writer for the Jaeger exporter: the binary protocol (the
// collector's HTTP body) and the compact protocol (the agent's UDP
// datagrams), structs, lists and the scalar types Jaeger uses.
//
// Structs are written field by field; each struct opened must be closed.
// A list's elements follow its header: scalars through the element writers,
// structs between BeginStruct and EndStruct. Bytes encoded elsewhere with
// the same protocol can be appended whole (Raw).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::trace::thrift {

enum class Protocol { kBinary, kCompact };

// Types as the IDL names them; each protocol has its own codes.
enum class Type { kBool, kI32, kI64, kDouble, kString, kStruct, kList };

class Writer {
 public:
  explicit Writer(Protocol p) : protocol_(p) {}

  // A oneway call's message header (compact protocol only: the agent's).
  void OnewayMessage(std::string_view method, int32_t seq_id);

  void BeginStruct();
  void EndStruct();  // the stop field

  void Field(int16_t id, Type type);  // a field's header; its value follows
  void FieldBool(int16_t id, bool v);
  void FieldI32(int16_t id, int32_t v);
  void FieldI64(int16_t id, int64_t v);
  void FieldDouble(int16_t id, double v);
  void FieldString(int16_t id, std::string_view v);
  void FieldList(int16_t id, Type element, size_t size);

  void ListHeader(Type element, size_t size);
  void I32(int32_t v);
  void I64(int64_t v);
  void Double(double v);
  void String(std::string_view v);
  void Raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& bytes() const { return out_; }
  std::string& bytes() { return out_; }

 private:
  uint8_t Code(Type t) const;
  void Varint(uint64_t v);
  void BigEndian(uint64_t v, int bytes);

  Protocol protocol_;
  std::string out_;
  std::vector<int16_t> last_field_;  // compact field ids are written as deltas
};

}  // namespace platform::trace::thrift
