/*
 * Converts between the text form of a data source and the DataSource struct. ParseDataSource cuts
 * the text at its last "/", reads the login, network and address from the left side, then the
 * database name and parameters from the right. Each parameter value passes through Unescape and
 * then SetParam, which fills a field, refuses the parameter or keeps it as a session variable. The
 * first error ends the parse, and Fail puts the same prefix on each message. FormatDataSource goes
 * the other way and escapes the characters the parser splits on, so a change to the separators has
 * to be made on both sides.
 */
#include "platform/sql/dsn.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/binding/bind.h"
#include "platform/core/text.h"

namespace platform::sql {

namespace {

constexpr std::string_view kPrefix = "invalid data source: ";

Error Fail(std::string_view what) { return Error::New(std::string(kPrefix) + std::string(what)); }

std::string Q(std::string_view text) { return binding::Quote(text); }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes; with `plus_is_blank`, "+" stands for a blank (query values).
bool Unescape(std::string_view in, bool plus_is_blank, std::string& out) {
  // Cleared first because the caller reuses one string for each parameter. When the result is
  // false, out holds only the part decoded before the bad escape.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both hex digits must lie inside the text. For "%41" i + 2 is 2 and the size is 3, so it
      // decodes to "A"; "%4" has size 2 and fails.
      if (i + 2 >= in.size()) return false;
      const int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_blank && in[i] == '+') {
      out += ' ';
    } else {
      out += in[i];
    }
  }
  return true;
}

// Accepts 1 to 64 letters, digits and underscores, not starting with a digit. This is the gate for
// charset and collation names and for session variable names. The casts matter because the ctype
// functions are undefined for negative char values.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  if (!(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Refuses signs, blanks and the empty string, so callers can pass the text to std::stoi or
// std::stoll without a parse exception once they have also limited its length.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The form's booleans.
int ReadBool(std::string_view v) {
  // Returns 1 for true, 0 for false and -1 for anything else. Only these spellings count: "yes",
  // "tRue" and the empty string all give -1.
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return 1;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return 0;
  return -1;
}

// A tcp address: host:port, [v6]:port, or either without the port (3306).
Result<std::string> TcpAddress(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr[0] == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return Fail("the tcp address has \"[\" without \"]\"");
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail("the tcp address has text after \"]\" that is not a port");
      port = rest.substr(1);
      if (port.empty()) return Fail("the tcp address has an empty port");
    }
    // Brackets are kept for IPv6, recognised by a colon inside them, so "[localhost]:3306" is
    // refused.
    if (host.empty() || host.find(':') == std::string_view::npos) {
      return Fail("the tcp address has brackets around something that is not an IPv6 address");
    }
    for (char c : host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%')) {
        return Fail("the tcp address has a bad IPv6 address");
      }
    }
  } else {
    // Two colons without brackets are ambiguous, since the last group of an IPv6 address could be
    // taken for a port. A single colon separates host and port; with none, substr(0, npos) takes
    // the whole text as the host.
    const size_t colon = addr.find(':');
    if (colon != std::string_view::npos && addr.find(':', colon + 1) != std::string_view::npos) {
      return Fail("the tcp address has an IPv6 address without brackets ([::1]:3306)");
    }
    host = addr.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = addr.substr(colon + 1);
      if (port.empty()) return Fail("the tcp address has an empty port");
    }
    if (host.empty()) return Fail("the tcp address has no host");
    for (char c : host) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
        return Fail("the tcp address has a character that no host name holds");
      }
    }
  }
  if (port.empty()) port = "3306";
  // The order of these tests matters: digits only, then at most five of them, so std::stoi sees no
  // more than 99999 and can neither throw nor overflow. Port 0 is refused as well.
  if (!IsDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535 ||
      std::stoi(std::string(port)) == 0) {
    return Fail("the tcp address has a port that is not a number from 1 to 65535");
  }
  std::string out;
  // The brackets were stripped from host above and go back on here, so the port's colon stays
  // distinct from those of the address: "[::1]" becomes "[::1]:3306".
  if (addr.size() > 0 && addr[0] == '[') {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::string(port);
}

// Parses a duration and returns whole milliseconds. An explicit zero is accepted and means no
// limit; a negative one is an error.
Result<int64_t> Millis(std::string_view name, std::string_view value) {
  Result<binding::Duration> d = binding::ParseDuration(value);
  if (!d.ok()) {
    return Fail("parameter " + Q(name) + ": " + Q(value) +
                " is not a duration (such as 30s, 1m30s or 500ms)");
  }
  const int64_t ns = d->count();
  if (ns < 0) return Fail("parameter " + Q(name) + ": a negative duration has no meaning");
  // Rounded up, so that a short limit never becomes 0, which means none.
  return ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
}

// Accepts names shaped like "Europe/Berlin" or "Etc/GMT+5"; it checks the form only, not whether
// such a zone exists. In the data source text the second must be written with %2B and the slash
// with %2F.
bool IsLocation(std::string_view v) {
  if (v.empty() || v.size() > 128 || v[0] == '/' || v.back() == '/') return false;
  if (v.find("..") != std::string_view::npos || v.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : v) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-' ||
          c == '/')) {
      return false;
    }
  }
  return true;
}

// Parameters accepted at one value only: name, the value as the form reads
// it (a boolean), and why nothing else is.
struct Fixed {
  std::string_view name;
  // Holds 0 or 1 as ReadBool returns them, so the two can be compared directly.
  int value;
  std::string_view why;
};
// Giving one of these its listed value is accepted and stores nothing, since DataSource has no
// field for it. The opposite value fails with the reason from the table.
constexpr std::array<Fixed, 8> kFixed{{
    {"allowAllFiles", 0, "reading local files on the server's request is never allowed"},
    {"multiStatements", 0, "several statements in one text are never allowed"},
    {"interpolateParams", 0, "values are always bound apart from the statement text"},
    {"allowCleartextPasswords", 0, "the password is never sent in clear text"},
    {"allowFallbackToPlaintext", 0, "a connection never falls back from TLS to plain text"},
    {"allowOldPasswords", 0, "the old password exchange is never used"},
    {"columnsWithAlias", 0, "rows are read by plain column names"},
    {"rejectReadOnly", 0, "read-only servers are not detected"},
}};

// Refused whatever value they are given.
constexpr std::array<std::string_view, 3> kUnsupported{"serverPubKey", "connectionAttributes",
                                                       "timeTruncate"};

// Used only to catch names that differ in case from a real setting. A setting added to SetParam
// belongs here too; otherwise a miscased spelling of it would pass as a session variable.
constexpr std::array<std::string_view, 23> kKnown{"charset",
                                                  "collation",
                                                  "loc",
                                                  "parseTime",
                                                  "clientFoundRows",
                                                  "timeout",
                                                  "readTimeout",
                                                  "writeTimeout",
                                                  "tls",
                                                  "allowNativePasswords",
                                                  "maxAllowedPacket",
                                                  "checkConnLiveness",
                                                  "allowAllFiles",
                                                  "multiStatements",
                                                  "interpolateParams",
                                                  "allowCleartextPasswords",
                                                  "allowFallbackToPlaintext",
                                                  "allowOldPasswords",
                                                  "columnsWithAlias",
                                                  "rejectReadOnly",
                                                  "serverPubKey",
                                                  "connectionAttributes",
                                                  "timeTruncate"};

Error BoolError(std::string_view name, std::string_view value) {
  return Fail("parameter " + Q(name) + ": " + Q(value) + " is not a boolean (true or false)");
}

// Applies one parameter to ds. The name is the raw text and the value is already unescaped. An
// empty Error means success; on failure the caller drops the whole DataSource, so fields set
// earlier need no undoing.
Error SetParam(DataSource& ds, std::string_view name, const std::string& value) {
  auto boolean = [&](bool& out) -> Error {
    const int b = ReadBool(value);
    if (b < 0) return BoolError(name, value);
    out = b == 1;
    return Error();
  };
  if (name == "charset") {
    if (value.find(',') != std::string::npos) {
      return Fail("parameter \"charset\": a list of character sets is not supported; give one");
    }
    if (!IsIdentifier(value)) return Fail("parameter \"charset\": " + Q(value) + " is not a name");
    ds.charset = value;
  } else if (name == "collation") {
    if (!IsIdentifier(value)) {
      return Fail("parameter \"collation\": " + Q(value) + " is not a name");
    }
    ds.collation = value;
  } else if (name == "loc") {
    // An empty value is allowed here, unlike for charset and collation, and leaves the zone at its
    // UTC default.
    if (!value.empty() && !IsLocation(value)) {
      return Fail("parameter \"loc\": " + Q(value) + " is not a time zone name");
    }
    ds.loc = value;
  } else if (name == "parseTime") {
    return boolean(ds.parseTime);
  } else if (name == "clientFoundRows") {
    return boolean(ds.clientFoundRows);
  } else if (name == "allowNativePasswords") {
    return boolean(ds.allowNativePasswords);
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    // The three limits share one conversion; the conditional chain below yields a reference to the
    // matching field, which is then assigned.
    Result<int64_t> ms = Millis(name, value);
    if (!ms.ok()) return ms.error();
    (name == "timeout"       ? ds.timeout
     : name == "readTimeout" ? ds.readTimeout
                             : ds.writeTimeout) = *ms;
  } else if (name == "tls") {
    const int b = ReadBool(value);
    if (b >= 0) {
      // Boolean spellings are normalised, so "1" and "TRUE" are both stored as "true" and readers
      // of the field need not know the variants.
      ds.tls = b == 1 ? "true" : "false";
    } else if (value == "skip-verify" || value == "preferred") {
      ds.tls = value;
    } else {
      return Fail("parameter \"tls\": " + Q(value) +
                  " is not one of true, false, skip-verify and preferred (named TLS "
                  "configurations are not supported)");
    }
  } else if (name == "maxAllowedPacket") {
    // At most ten digits keeps std::stoll in range; the limit itself is 1 << 30, which is
    // 1073741824. The length test must stay ahead of the conversion.
    if (!IsDigits(value) || value.size() > 10 || std::stoll(value) > (int64_t{1} << 30)) {
      return Fail("parameter \"maxAllowedPacket\": " + Q(value) +
                  " is not a byte count from 0 to 1073741824");
    }
    ds.maxAllowedPacket = std::stoll(value);
  } else if (name == "checkConnLiveness") {
    const int b = ReadBool(value);
    if (b < 0) return BoolError(name, value);
    if (b == 0) {
      return Fail(
          "parameter \"checkConnLiveness\": only true is supported; connections are "
          "always checked");
    }
  } else {
    for (const Fixed& f : kFixed) {
      if (name != f.name) continue;
      const int b = ReadBool(value);
      if (b < 0) return BoolError(name, value);
      if (b != f.value) {
        return Fail("parameter " + Q(name) + ": only " + (f.value ? "true" : "false") +
                    " is supported; " + std::string(f.why));
      }
      // The value equals the fixed one, so there is nothing to store. Returning here also keeps
      // the name from reaching the session variables below.
      return Error();
    }
    for (std::string_view u : kUnsupported) {
      if (name == u) return Fail("parameter " + Q(name) + " is not supported");
    }
    // Exact spellings of the known names have all been handled by now, so a match here means a
    // difference in case. "parsetime=true" is therefore an error instead of a session variable
    // called parsetime.
    for (std::string_view k : kKnown) {
      if (platform::EqualFold(k, name)) {
        return Fail("parameter " + Q(name) + " differs from " + Q(k) + " only in case");
      }
    }
    if (!IsIdentifier(name)) {
      return Fail("parameter " + Q(name) +
                  " is not a known setting and not a plain identifier, so it cannot name a "
                  "session variable");
    }
    // Only the name is restricted; the value may hold any characters, quotes included.
    ds.sessionVariables.emplace_back(std::string(name), value);
  }
  return Error();
}

}  // namespace

Result<DataSource> ParseDataSource(std::string_view text) {
  DataSource ds;
  // The last "/" is the separator because a unix socket path, or a password, may contain slashes:
  // "u:p@unix(/run/db.sock)/shop" splits right before "shop". A "/" in the database name or in a
  // parameter value must therefore be written %2F.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail("no \"/\" before the database name");
  }
  std::string_view left = text.substr(0, slash);
  const std::string_view right = text.substr(slash + 1);

  // The last "@" ends the login and the first ":" inside it ends the user, so a password may hold
  // both characters: "u:a@b:c@tcp(h)/db" gives user "u" and password "a@b:c". Neither part is
  // unescaped.
  const size_t at = left.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_part = left.substr(0, at);
    const size_t colon = user_part.find(':');
    ds.user = std::string(user_part.substr(0, colon));
    if (colon != std::string_view::npos) ds.password = std::string(user_part.substr(colon + 1));
    left = left.substr(at + 1);
  }

  std::string_view net = left, addr;
  const size_t open = left.find('(');
  if (open != std::string_view::npos) {
    if (left.back() != ')') {
      return Fail("the address in parentheses must end right before the database \"/\"");
    }
    net = left.substr(0, open);
    // Drops both parentheses: for "tcp(h:1)" open is 3 and the size 8, so three characters are
    // taken, "h:1".
    addr = left.substr(open + 1, left.size() - open - 2);
    if (addr.find_first_of("()") != std::string_view::npos) {
      return Fail("the address in parentheses holds another parenthesis");
    }
  } else if (left.find(')') != std::string_view::npos) {
    return Fail("the address part has \")\" without \"(\"");
  }
  if (net.empty() || net == "tcp") {
    ds.net = "tcp";
    Result<std::string> a = TcpAddress(addr.empty() ? "127.0.0.1:3306" : addr);
    if (!a.ok()) return a.error();
    ds.address = std::move(*a);
  } else if (net == "unix") {
    ds.net = "unix";
    ds.address = addr.empty() ? "/tmp/mysql.sock" : std::string(addr);
  } else {
    // The rejected text is not quoted, because without an "@" this part can hold the user and
    // password. The hint about %2F covers texts such as "tcp/db?x=a/b", where the last "/" falls
    // inside the value.
    return Fail(
        "unknown network before the address (\"tcp\" or \"unix\"); a \"/\" in a "
        "parameter value must be written %2F");
  }

  const size_t question = right.find('?');
  const std::string_view db = right.substr(0, question);
  // "+" stays a plus sign in the database name; it means a blank only in parameter values.
  if (!Unescape(db, false, ds.database)) {
    return Fail("the database name " + Q(db) + " has a bad %-escape");
  }
  if (question == std::string_view::npos) return ds;

  std::string_view params = right.substr(question + 1);
  if (params.empty()) return ds;
  // Holds views into the caller's text, which stays alive for the whole call. Names are compared
  // as written, before any unescaping.
  std::unordered_set<std::string_view> seen;
  std::string value;
  size_t pos = 0;
  // The test is <= so that a trailing "&" is noticed: for "a=1&" the second round starts at 4, the
  // size, finds an empty pair and fails. Without a trailing "&", pos ends at size + 1 and the loop
  // stops.
  while (pos <= params.size()) {
    size_t amp = params.find('&', pos);
    if (amp == std::string_view::npos) amp = params.size();
    const std::string_view pair = params.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) return Fail("an empty parameter (\"&&\", or \"&\" at an end)");
    // Only the first "=" splits, so a value may contain more of them: "x=a=b" sets x to "a=b".
    const size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (eq == std::string_view::npos) return Fail("parameter " + Q(name) + " has no \"=value\"");
    if (name.empty()) return Fail("a parameter without a name");
    if (!seen.insert(name).second) return Fail("parameter " + Q(name) + " is given twice");
    const std::string_view raw = pair.substr(eq + 1);
    if (!Unescape(raw, true, value)) {
      return Fail("parameter " + Q(name) + " has a bad %-escape in its value");
    }
    if (Error e = SetParam(ds, name, value)) return e;
  }
  return ds;
}

namespace {

// Escapes what would end or split the part it is written in.
std::string Escape(std::string_view in, std::string_view specials) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : in) {
    // Through a signed char, bytes from 0x80 up would be negative and index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    // Blanks, control characters and non-ASCII bytes are always escaped, and so is "%", or reading
    // back would decode it. A blank becomes %20 instead of "+", which reads back correctly in the
    // database name too.
    if (u < 0x21 || u >= 0x7f || c == '%' || specials.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Ms(int64_t ms) { return std::to_string(ms) + "ms"; }

}  // namespace

// Writes the text that ParseDataSource reads, leaving out optional settings that are at their
// defaults. The result includes the password as it is.
std::string FormatDataSource(const DataSource& s) {
  std::string out;
  // User and password are written raw because the parser does not unescape them. A password
  // without a user gives ":pw@", which reads back as an empty user.
  if (!s.user.empty() || !s.password.empty()) {
    out += s.user;
    if (!s.password.empty()) out += ":" + s.password;
    out += "@";
  }
  out += s.net + "(" + s.address + ")/" + Escape(s.database, "/?");
  std::vector<std::pair<std::string, std::string>> p;
  if (!s.charset.empty()) p.emplace_back("charset", s.charset);
  if (!s.collation.empty()) p.emplace_back("collation", s.collation);
  if (!s.loc.empty()) p.emplace_back("loc", s.loc);
  if (s.parseTime) p.emplace_back("parseTime", "true");
  if (s.clientFoundRows) p.emplace_back("clientFoundRows", "true");
  if (s.timeout) p.emplace_back("timeout", Ms(s.timeout));
  if (s.readTimeout) p.emplace_back("readTimeout", Ms(s.readTimeout));
  if (s.writeTimeout) p.emplace_back("writeTimeout", Ms(s.writeTimeout));
  if (!s.tls.empty()) p.emplace_back("tls", s.tls);
  if (!s.allowNativePasswords) p.emplace_back("allowNativePasswords", "false");
  // Compares with a fresh DataSource so the default is defined in one place. An explicit 0 differs
  // from it and is written out.
  if (s.maxAllowedPacket != DataSource().maxAllowedPacket) {
    p.emplace_back("maxAllowedPacket", std::to_string(s.maxAllowedPacket));
  }
  // Session variables come last and keep their order. Their names are written unescaped, which
  // relies on them being plain identifiers.
  for (const auto& kv : s.sessionVariables) p.push_back(kv);
  for (size_t i = 0; i < p.size(); ++i) {
    out += i == 0 ? "?" : "&";
    // "/" is escaped here because the parser looks for the last one in the whole text, and "+"
    // because it would read back as a blank: "Etc/GMT+5" is written "Etc%2FGMT%2B5".
    out += p[i].first + "=" + Escape(p[i].second, "/?&=+#");
  }
  return out;
}

}  // namespace platform::sql
