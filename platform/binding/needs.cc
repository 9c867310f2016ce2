// What a binder can read of a source, from the record description alone, so
// that request binding builds (and keeps) only that.
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "platform/binding/bind.h"
#include "platform/binding/internal.h"

namespace platform::binding {

namespace {

const TypeInfo& Deref(const TypeInfo& t) {
  const TypeInfo* p = &t;
  while (p->kind == Kind::kOptional) p = p->elem;
  return *p;
}

bool IsScalar(Kind k) {
  return k != Kind::kList && k != Kind::kMap && k != Kind::kRecord && k != Kind::kAny &&
         k != Kind::kOptional;
}

// The binders' key settings, as the binder applies them before a lookup.
bool OpaqueKeys(Binder b) { return b == Binder::kPath || b == Binder::kForm; }

std::string Normalize(Binder b, std::string_view key) {
  switch (b) {
    case Binder::kConfig:
      return internal::ToLower(key);
    case Binder::kHeader:
      return CanonicalHeaderKey(key);
    default:
      return std::string(key);
  }
}

json::Keep Max(json::Keep a, json::Keep b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

class Walk {
 public:
  Walk(Binder binder, SourceNeeds& needs) : binder_(binder), tag_key_(TagKey(binder)), n_(needs) {}

  void Record(const RecordInfo& info) {
    for (const FieldInfo& f : info.fields) {
      if (n_.everything) return;
      if (f.has_tag() && f.Tag(tag_key_) == nullptr) continue;
      auto parsed = ParseFieldTag(f, tag_key_);
      if (!parsed.ok()) {
        // The error shows when binding reaches the field; until then the
        // fields before it read what they read.
        Everything();
        return;
      }
      const TagOptions& o = **parsed;
      if (o.optional && !o.optional_dep.empty()) {
        // The dependency checks the presence of both keys, even for "-".
        n_.reads = true;
        std::string_view dep = o.optional_dep;
        if (dep[0] == '!') dep.remove_prefix(1);
        if (!dep.empty()) Add(Normalize(binder_, dep), json::Keep::kShape);
        Add(Normalize(binder_, o.key), json::Keep::kShape);
      }
      if (o.key == "-") continue;
      if (o.inherit) {
        Everything();
        return;
      }
      const TypeInfo& t = Deref(*f.type);
      if (f.embedded && t.kind == Kind::kRecord) {
        Record(*t.record);  // its members are looked up in this same object
        continue;
      }
      n_.reads = true;
      if (IsScalar(t.kind)) {
        Add(Normalize(binder_, o.key), json::Keep::kShape);
        continue;
      }
      // Records bound below may look up keys of the enclosing levels.
      if (InheritsBelow(t)) {
        Everything();
        return;
      }
      Add(Normalize(binder_, o.key), json::Keep::kAll);
    }
  }

 private:
  void Everything() {
    n_.reads = true;
    n_.everything = true;
  }

  void Add(const std::string& key, json::Keep keep) {
    std::string first = key;
    if (!OpaqueKeys(binder_) && key.find('.') != std::string::npos) {
      // A dotted key walks nested objects from its first non-empty piece.
      size_t start = key.find_first_not_of('.');
      if (start == std::string::npos) return;  // no piece: never present
      size_t end = key.find('.', start);
      first = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
      keep = json::Keep::kAll;
    }
    auto [it, inserted] = n_.keys.emplace(first, keep);
    if (!inserted) it->second = Max(it->second, keep);
  }

  bool InheritsBelow(const TypeInfo& type) {
    const TypeInfo& t = Deref(type);
    if (t.kind == Kind::kList || t.kind == Kind::kMap) return InheritsBelow(*t.elem);
    if (t.kind != Kind::kRecord) return false;
    if (!seen_.insert(t.record).second) return false;
    for (const FieldInfo& f : t.record->fields) {
      if (f.has_tag() && f.Tag(tag_key_) == nullptr) continue;
      auto parsed = ParseFieldTag(f, tag_key_);
      if (!parsed.ok()) continue;  // fails inside the kept subtree, as it would anyway
      if ((*parsed)->inherit) return true;
      if (InheritsBelow(*f.type)) return true;
    }
    return false;
  }

  Binder binder_;
  const char* tag_key_;
  SourceNeeds& n_;
  std::set<const RecordInfo*> seen_;
};

std::shared_mutex needs_mu;
std::map<std::pair<Binder, const RecordInfo*>, std::unique_ptr<const SourceNeeds>>& NeedsCache() {
  static auto* cache =
      new std::map<std::pair<Binder, const RecordInfo*>, std::unique_ptr<const SourceNeeds>>();
  return *cache;
}

}  // namespace

json::Keep SourceNeeds::ForKey(std::string_view key) const {
  if (everything) return json::Keep::kAll;
  auto it = keys.find(key);
  return it == keys.end() ? json::Keep::kNothing : it->second;
}

const SourceNeeds& NeedsOf(Binder binder, const RecordInfo& info) {
  {
    std::shared_lock lock(needs_mu);
    auto it = NeedsCache().find({binder, &info});
    if (it != NeedsCache().end()) return *it->second;
  }
  auto needs = std::make_unique<SourceNeeds>();
  Walk(binder, *needs).Record(info);
  std::unique_lock lock(needs_mu);
  auto [it, inserted] = NeedsCache().emplace(std::make_pair(binder, &info), std::move(needs));
  return *it->second;
}

Result<json::Value> DecodeJsonBody(std::string_view text, const RecordInfo& info) {
  const SourceNeeds& needs = NeedsOf(Binder::kJsonBody, info);
  Result<json::Value> v =
      needs.everything
          ? json::Parse(text)
          : json::Parse(text, [&needs](std::string_view key) { return needs.ForKey(key); });
  if (!v.ok()) {
    return Error::Wrap(v.error(),
                       "string: `" + std::string(text) + "`, error: `" + v.error().Text() + "`");
  }
  return v;
}

}  // namespace platform::binding
