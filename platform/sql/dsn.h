// The data source text in the common MySQL form:
//
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&paramN=valueN]
//
// Parsing: the database slash is the last "/" of the text (a password or a
// socket path may hold "/"; a "/" in a parameter value must be written %2F).
// Before it, the text splits at its last "@": user and password (split at the
// first ":", so a password may hold "@" and ":") and the address part. The
// address is net(addr): net "tcp" (default, address 127.0.0.1:3306, port 3306
// when left out, IPv6 in brackets) or "unix" (a socket path, default
// /tmp/mysql.sock). The database name and the parameter values are
// %-unescaped (values also take "+" as a blank); names are taken as written.
//
// Parameters: charset, collation, loc, parseTime, clientFoundRows, timeout,
// readTimeout, writeTimeout (durations such as 5s, 1m30s, 250ms; rounded up
// to whole milliseconds), tls, allowNativePasswords and maxAllowedPacket are
// stored. The rest of the form's list is accepted at its default value only,
// because the pool never does otherwise; another value is refused with the
// reason: allowAllFiles, multiStatements, interpolateParams,
// allowCleartextPasswords, allowFallbackToPlaintext and allowOldPasswords
// must be false (local files, several statements in one text, values written
// into the text and weak password exchanges are never allowed here);
// checkConnLiveness must be true; columnsWithAlias and rejectReadOnly false;
// serverPubKey, connectionAttributes and timeTruncate are not supported.
// Any other parameter sets a session variable when a connection opens; its
// name must be a plain identifier, and one that differs from a known
// parameter only in case is refused as a likely typo. A parameter given twice
// is refused, as is an empty one.
//
// Error texts name the offending part and never quote the text before the
// database slash, so the password never reaches them.
//
// Time linear in the text's size; memory a small multiple of it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sql/datasource.h"

namespace platform::sql {

Result<DataSource> ParseDataSource(std::string_view text);

// The text that parses back to `settings` (defaults left out).
std::string FormatDataSource(const DataSource& settings);

}  // namespace platform::sql
