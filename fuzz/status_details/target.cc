// Status details that decode take no more bytes than the input holds, and
// written back as a status of their own they decode to the same list; a
// status with extra unknown fields around them decodes to the same list too.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/rpc/call.h"

namespace {

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void Field(std::string& out, int number, std::string_view bytes) {
  Varint(out, static_cast<uint64_t>(number) << 3 | 2);
  Varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto got = platform::rpc::DecodeStatusDetails(input);
  if (!got) return 0;
  size_t bytes = 0;
  std::string again;
  for (const auto& d : *got) {
    bytes += d.type_url.size() + d.value.size();
    std::string any;
    if (!d.type_url.empty()) Field(any, 1, d.type_url);
    if (!d.value.empty()) Field(any, 2, d.value);
    Field(again, 3, any);
  }
  FUZZ_CHECK(bytes <= size, "details hold more bytes than the input");
  FUZZ_CHECK(got->size() <= size / 2, "more details than the input can hold");
  std::string wrapped = "\x08\x05";  // code 5, then the details, then an unknown field
  wrapped += again;
  Field(wrapped, 99, "x");
  auto back = platform::rpc::DecodeStatusDetails(wrapped);
  FUZZ_CHECK(back.ok(), "re-encoded details do not decode");
  FUZZ_CHECK(back->size() == got->size(), "re-encoded details decode to another count");
  for (size_t i = 0; i < got->size(); ++i) {
    FUZZ_CHECK((*back)[i] == (*got)[i], "re-encoded detail differs");
  }
  return 0;
}
