/*
 * Captures the current thread's return addresses and turns them into numbered lines with readable
 * C++ names. CurrentStack drops the innermost frames and leaves the text to FormatStack, which
 * demangles each symbol line or falls back to the bare address.
 */
#include "platform/log/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace platform::log {

namespace {

// "bin(_ZN3fooEv+0x1c) [0x...]" -> "bin(foo()+0x1c) [0x...]"
std::string Demangle(std::string_view line) {
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string_view::npos ? 0 : open);
  // A frame without a symbol, such as "bin(+0x1c)", has nothing to demangle and is returned as it
  // is.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(line);
  }
  std::string mangled(line.substr(open + 1, plus - open - 1));
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  // Plain C names such as "main" fail to demangle, so their line stays unchanged.
  if (status != 0 || !name) return std::string(line);
  std::string out(line.substr(0, open + 1));
  out += name.get();
  out += line.substr(plus);
  return out;
}

}  // namespace

std::string CurrentStack(int skip) {
  constexpr int kMax = 64;
  void* frames[kMax];
  int n = backtrace(frames, kMax);
  // Frame 0 is this function: with skip 1 and 10 frames, listing starts at index 2 and shows 8.
  int first = 1 + (skip > 0 ? skip : 0);
  if (first >= n) return std::string();
  return FormatStack(frames + first, n - first);
}

std::string FormatStack(void* const* frames, int count) {
  if (count <= 0) return std::string();
  // One malloc block holds both the pointers and the strings, so a single free releases it.
  std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (!out.empty()) out.push_back('\n');
    out += '#';
    out += std::to_string(i);
    out += ' ';
    if (symbols) {
      out += Demangle(symbols.get()[i]);
    } else {
      char buf[32];
      snprintf(buf, sizeof buf, "[%p]", frames[i]);
      out += buf;
    }
  }
  return out;
}

}  // namespace platform::log
