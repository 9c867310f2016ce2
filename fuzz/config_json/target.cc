// A JSON configuration file: see fuzz/config_common/round_trip.h for the
// load property.
#include <cstdint>
#include <string_view>

#include "fuzz/config_common/round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_config::CheckRoundTrip(platform::config::Format::kJson, input);
  return 0;
}
