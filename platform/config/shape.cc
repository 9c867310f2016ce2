/*
 * Walks a record's type description, alone to find colliding keys and beside a value tree to
 * rename its keys. Both walks take a level's keys from CollectKeys, so the keys checked are the
 * very ones used for renaming. The check has to pass first, because the renaming takes the first
 * key that matches.
 */
#include "platform/config/shape.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/binding/bind.h"
#include "platform/core/text.h"

namespace platform::config {
namespace {

constexpr std::string_view kTagKey = "json";

const binding::TypeInfo* Unwrap(const binding::TypeInfo* t) {
  while (t != nullptr && t->kind == binding::Kind::kOptional) t = t->elem;
  return t;
}

struct LevelKey {
  std::string key;  // lower-cased
  const binding::TypeInfo* type;
};

// The keys a record contributes to its level, embedded members lifted in place.
// Fields the binder would skip contribute nothing; a malformed tag is left for
// the binder to report when it reaches the field.
void CollectKeys(const binding::RecordInfo& info, std::vector<LevelKey>& out) {
  for (const binding::FieldInfo& f : info.fields) {
    // A field with tags but none under this key is left out; a field with no tag at all goes on to
    // ParseFieldTag.
    if (f.has_tag() && f.Tag(kTagKey) == nullptr) continue;
    auto opts = binding::ParseFieldTag(f, kTagKey);
    if (!opts.ok()) continue;
    const std::string& key = (*opts)->key;
    if (key == "-") continue;
    const binding::TypeInfo* type = Unwrap(f.type);
    // The type was unwrapped, so an optional embedded record is lifted too. If it holds "Host" and
    // the outer record has "host", the level gets "host" twice, which CheckRecord reports.
    if (f.embedded && type != nullptr && type->kind == binding::Kind::kRecord) {
      CollectKeys(*type->record, out);
      continue;
    }
    out.push_back({ToLower(key), f.type});
  }
}

const LevelKey* FindKey(const std::vector<LevelKey>& keys, std::string_view lower) {
  for (const LevelKey& k : keys) {
    if (k.key == lower) return &k;
  }
  return nullptr;
}

Error CheckType(const binding::TypeInfo* t, std::set<const binding::RecordInfo*>& seen);

Error CheckRecord(const binding::RecordInfo& info, std::set<const binding::RecordInfo*>& seen) {
  // Marked before descending, so a record that contains itself, say through a list, ends the
  // recursion.
  if (!seen.insert(&info).second) return {};
  std::vector<LevelKey> keys;
  CollectKeys(info, keys);
  std::set<std::string> names;
  for (const LevelKey& k : keys) {
    if (!names.insert(k.key).second) {
      return Error::New("conflict key " + k.key + ", pay attention to anonymous fields");
    }
  }
  for (const LevelKey& k : keys) {
    if (Error e = CheckType(k.type, seen)) return e;
  }
  return {};
}

Error CheckType(const binding::TypeInfo* t, std::set<const binding::RecordInfo*>& seen) {
  while (t != nullptr) {
    switch (t->kind) {
      case binding::Kind::kRecord:
        return CheckRecord(*t->record, seen);
      case binding::Kind::kOptional:
      case binding::Kind::kList:
      case binding::Kind::kMap:
        // Peels one wrapper per turn until a record or a scalar is left; for a map this follows
        // the value type.
        t = t->elem;
        break;
      default:
        return {};
    }
  }
  return {};
}

void NormaliseValue(json::Value& v, const binding::TypeInfo* t);

void NormaliseObject(json::Value& obj, const binding::RecordInfo& info) {
  std::vector<LevelKey> keys;
  CollectKeys(info, keys);
  for (auto& [name, value] : obj.object()) {
    const LevelKey* k = FindKey(keys, ToLower(name));
    if (k == nullptr) continue;
    // Renamed in place, so members keep their order: "MaxConns" becomes "maxconns".
    name = k->key;
    NormaliseValue(value, k->type);
  }
}

// Recursion follows the value, so a self-referring record type ends where the data ends. A value
// whose shape doesn't fit its type is left unchanged, with no error raised here.
void NormaliseValue(json::Value& v, const binding::TypeInfo* t) {
  t = Unwrap(t);
  if (t == nullptr) return;
  switch (t->kind) {
    case binding::Kind::kRecord:
      if (v.is_object()) NormaliseObject(v, *t->record);
      return;
    case binding::Kind::kList:
      if (v.is_array()) {
        for (json::Value& item : v.array()) NormaliseValue(item, t->elem);
      }
      return;
    case binding::Kind::kMap:
      if (v.is_object()) {
        for (auto& member : v.object()) NormaliseValue(member.second, t->elem);
      }
      return;
    default:
      return;
  }
}

}  // namespace

Error CheckKeyConflicts(const binding::RecordInfo& info) {
  std::set<const binding::RecordInfo*> seen;
  return CheckRecord(info, seen);
}

void NormaliseKeys(json::Value& root, const binding::RecordInfo& info) {
  if (root.is_object()) NormaliseObject(root, info);
}

}  // namespace platform::config
