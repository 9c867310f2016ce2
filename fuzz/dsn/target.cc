// Data source text parser. Properties, besides no crash:
//  1. An accepted text formats to a text that parses back to equal settings.
//  2. A well-formed text whose password comes from the input, with one byte
//     changed outside the password (never a "/"), parses to that password or
//     fails with an error text that does not hold the password. The password
//     must hold a "~", which no fixed wording of the parser has, so a match
//     can only be a leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/sql/dsn.h"

namespace {

using platform::sql::DataSource;
using platform::sql::FormatDataSource;
using platform::sql::ParseDataSource;

bool Same(const DataSource& a, const DataSource& b) {
  return a.user == b.user && a.password == b.password && a.net == b.net && a.address == b.address &&
         a.database == b.database && a.charset == b.charset && a.collation == b.collation &&
         a.loc == b.loc && a.parseTime == b.parseTime && a.clientFoundRows == b.clientFoundRows &&
         a.timeout == b.timeout && a.readTimeout == b.readTimeout &&
         a.writeTimeout == b.writeTimeout && a.tls == b.tls &&
         a.allowNativePasswords == b.allowNativePasswords &&
         a.maxAllowedPacket == b.maxAllowedPacket && a.sessionVariables == b.sessionVariables;
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto parsed = ParseDataSource(in);
  if (parsed.ok()) {
    const std::string text = FormatDataSource(*parsed);
    auto again = ParseDataSource(text);
    FUZZ_CHECK(again.ok(), "a formatted data source does not parse back");
    FUZZ_CHECK(Same(*parsed, *again), "a formatted data source parses to other settings");
  }

  // Input: [pos][byte] then the password.
  if (size < 10) return 0;
  const std::string password(in.substr(2));
  if (password.find('~') == std::string::npos) return 0;
  const std::string before = "app:";
  std::string text = before + password + "@tcp(db:3306)/actions?charset=utf8mb4&x=1";
  const size_t pos = data[0] % text.size();
  const char byte = static_cast<char>(data[1]);
  const bool in_password = pos >= before.size() && pos < before.size() + password.size();
  if (in_password || text[pos] == '/' || byte == '/') return 0;
  text[pos] = byte;
  if (Count(text, password) != 1) return 0;
  auto r = ParseDataSource(text);
  if (!r.ok()) {
    FUZZ_CHECK(r.error().Text().find(password) == std::string::npos,
               "an error text shows the password");
  }
  return 0;
}
