// A TOML configuration file: see fuzz/config_common/round_trip.h for the
// load property. Besides, every number of the decoded tree is JSON number
// text, taken from the file where it is a float.
#include <cstdint>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/config_common/round_trip.h"
#include "platform/config/toml_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (fuzz_config::CheckRoundTrip(platform::config::Format::kToml, input)) {
    platform::Result<platform::json::Value> raw = platform::config::DecodeToml(input);
    FUZZ_CHECK(raw.ok(), "the reader failed on a text that loads");
    fuzz_config::CheckNumbers(*raw);
  }
  return 0;
}
