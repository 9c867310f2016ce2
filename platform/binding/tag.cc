// Field tags: the grammar of one tag entry and the process-wide cache of
// parsed tags.
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/binding/internal/text.h"
#include "platform/core/text.h"

namespace platform::binding {

namespace {

using internal::SplitGrouped;
using internal::SplitSegments;
using platform::TrimSpace;

Error RangeSettingError() { return Error::New("wrong number range setting"); }

// Reads an interval such as "[1:10)", where a square bracket includes its end and a parenthesis
// leaves it out. One side may be blank and then takes the largest finite double of its sign, so
// "[1:]" runs from 1 to that maximum; "[:]" is an error.
Result<NumberRange> ParseRange(std::string_view text) {
  if (text.size() < 2) return RangeSettingError();
  NumberRange r;
  if (text.front() == '[') {
    r.left_inclusive = true;
  } else if (text.front() != '(') {
    return RangeSettingError();
  }
  if (text.back() == ']') {
    r.right_inclusive = true;
  } else if (text.back() != ')') {
    return RangeSettingError();
  }
  std::string_view inner = text.substr(1, text.size() - 2);
  size_t colon = inner.find(':');
  if (colon == std::string_view::npos || inner.find(':', colon + 1) != std::string_view::npos) {
    return RangeSettingError();
  }
  std::string_view left = inner.substr(0, colon);
  std::string_view right = inner.substr(colon + 1);
  if (left.empty() && right.empty()) return RangeSettingError();
  r.left = -std::numeric_limits<double>::max();
  r.right = std::numeric_limits<double>::max();
  if (!left.empty()) {
    auto v = internal::ParseFloat64(left);
    if (!v.ok()) return v.error();
    r.left = *v;
  }
  if (!right.empty()) {
    auto v = internal::ParseFloat64(right);
    if (!v.ok()) return v.error();
    r.right = *v;
  }
  if (r.left > r.right) return RangeSettingError();
  // Equal ends describe a single value, which needs both ends included: "[5:5]" passes, while
  // "[5:5)" would hold nothing and is refused.
  if (r.left == r.right && !(r.left_inclusive && r.right_inclusive)) return RangeSettingError();
  return r;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Keeps empty pieces: "a||b" split on '|' gives three, and empty text gives one empty piece, so
// the result has at least one element. The pieces are views into s and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

Result<std::shared_ptr<const TagOptions>> ParseTagText(const std::string& field_name,
                                                       std::string_view raw) {
  auto opts = std::make_shared<TagOptions>();
  std::string_view value = TrimSpace(raw);
  if (value.empty()) {
    opts->key = field_name;
    return std::shared_ptr<const TagOptions>(std::move(opts));
  }
  std::vector<std::string> segments = SplitSegments(value);
  opts->key = segments.empty() ? std::string() : segments[0];
  // A tag such as ",optional" yields an empty first segment, and the field's own name becomes the
  // key.
  if (opts->key.empty()) opts->key = field_name;
  for (size_t i = 1; i < segments.size(); ++i) {
    // Set before the option word is recognised, so an ignored word counts as well. CompileField
    // then reports the normalized key instead of the one written in the tag, and ComputeRequired
    // takes its branch for fields with options.
    opts->has_options = true;
    std::string_view option = segments[i];
    if (option == "inherit") {
      opts->inherit = true;
    } else if (option == "string") {
      opts->from_string = true;
    } else if (StartsWith(option, "optional")) {
      // "optional=!other" splits into two parts and stores "!other" as the dependency;
      // CompileField later strips the '!' and treats the pair as exclusive. A second '=' makes
      // three parts and is an error.
      auto parts = SplitAll(option, '=');
      if (parts.size() > 2) return Error::New("field " + Quote(field_name) + " has wrong optional");
      opts->optional = true;
      if (parts.size() == 2) opts->optional_dep = std::string(parts[1]);
    } else {
      const char* word = nullptr;
      for (const char* w : {"options", "default", "env", "range"}) {
        if (StartsWith(option, w)) {
          word = w;
          break;
        }
      }
      if (word == nullptr) continue;  // unknown options are ignored
      auto parts = SplitAll(option, '=');
      // Exactly one '=' is accepted, so a value cannot contain one itself: "default=a=b" fails
      // here.
      if (parts.size() != 2) {
        return Error::New("field " + Quote(field_name) + " has wrong tag value " + Quote(word));
      }
      std::string_view val = TrimSpace(parts[1]);
      std::string_view w = word;
      if (w == "options") {
        opts->options.clear();
        if (val.empty()) continue;
        if (val.front() == '[') {
          // The bracketed form reaches this point whole because SplitSegments does not split on
          // commas inside brackets. "[a,b]" and "a|b" both give a and b, but only the bracketed
          // form trims each piece.
          opts->options = SplitGrouped(val);
        } else {
          for (std::string_view piece : SplitAll(val, '|')) opts->options.emplace_back(piece);
        }
      } else if (w == "default") {
        // "default=" stores an empty text, which still counts as having a default when
        // ComputeRequired looks for one.
        opts->default_value = std::string(val);
      } else if (w == "env") {
        opts->env = std::string(val);
      } else {
        auto range = ParseRange(val);
        if (!range.ok()) return range.error();
        opts->range = *range;
      }
    }
  }
  return std::shared_ptr<const TagOptions>(std::move(opts));
}

// Keyed by (field name, tag text): the field's name is part of the answer
// when the tag names no key and in the texts of tag errors.
struct TagKeyLess {
  using is_transparent = void;
  // Both sides are compared as views, so a pair of string_views can search the map without
  // building strings. Names decide first, tag texts break ties.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    int c = std::string_view(a.first).compare(std::string_view(b.first));
    if (c != 0) return c < 0;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

using TagCacheKey = std::pair<std::string, std::string>;
using TagCacheValue = Result<std::shared_ptr<const TagOptions>>;

// Guards the map in TagCache(): shared for a lookup, exclusive for an insert.
std::shared_mutex tag_mu;
std::map<TagCacheKey, TagCacheValue, TagKeyLess>& TagCache() {
  static auto* cache = new std::map<TagCacheKey, TagCacheValue, TagKeyLess>();
  return *cache;
}

}  // namespace

const char* TagKey(Binder b) {
  switch (b) {
    case Binder::kConfig:
    case Binder::kJsonBody:
      return "json";
    case Binder::kPath:
      return "path";
    case Binder::kForm:
      return "form";
    case Binder::kHeader:
      return "header";
  }
  return "json";
}

// A missing entry is read as empty text, which parses to the field's name with no options. The
// binder key takes no part in the cache key, since the result depends only on name and text.
Result<std::shared_ptr<const TagOptions>> ParseFieldTag(const FieldInfo& field,
                                                        std::string_view binder_key) {
  const std::string* tag = field.Tag(binder_key);
  std::string_view text = tag ? std::string_view(*tag) : std::string_view();
  std::pair<std::string_view, std::string_view> probe{field.name, text};
  {
    std::shared_lock lock(tag_mu);
    auto it = TagCache().find(probe);
    if (it != TagCache().end()) return it->second;
  }
  // Parsing runs with no lock held, so two threads may parse the same tag. The insert keeps
  // whichever entry came first and both callers get that one. Errors are cached like successes.
  TagCacheValue parsed = ParseTagText(field.name, text);
  std::unique_lock lock(tag_mu);
  return TagCache()
      .emplace(TagCacheKey{field.name, std::string(text)}, std::move(parsed))
      .first->second;
}

}  // namespace platform::binding
