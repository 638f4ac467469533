/*
 * Keeps the members of a JSON object sorted by key without duplicates, which allows binary search
 * and makes equality independent of insertion order. insert and from_members maintain that order,
 * and both find overloads rely on it. Value trees can also be copied with their non-finite floats
 * replaced.
 */
#include <algorithm>
#include <cmath>

#include "galvony/platform/json.h"

namespace galvony {

namespace {

// Needs members sorted by key in byte order. The result is the first entry whose key is not less
// than the given one, which is also where a new key belongs.
auto lower_bound_key(auto& members, std::string_view key) {
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const JsonMember& member, std::string_view k) { return member.key.compare(k) < 0; });
}

// Recurses through arrays and objects, so a NaN or infinity at any depth becomes a
// default-constructed JsonValue.
JsonValue clone_finite(const JsonValue& value) {
    if (const double* number = value.as_f64(); number && !std::isfinite(*number)) {
        return JsonValue();
    }
    if (const JsonArray* array = value.as_array()) {
        JsonArray copy;
        copy.reserve(array->size());
        for (const auto& item : *array) {
            copy.push_back(clone_finite(item));
        }
        return copy;
    }
    if (const JsonObject* object = value.as_object()) {
        std::vector<JsonMember> members;
        members.reserve(object->size());
        for (const auto& member : object->members()) {
            members.push_back({member.key, clone_finite(member.value)});
        }
        return JsonObject::from_members(std::move(members));
    }
    return value;
}

}  // namespace

const JsonValue* JsonObject::find(std::string_view key) const {
    auto it = lower_bound_key(members_, key);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

JsonValue* JsonObject::find(std::string_view key) {
    auto it = lower_bound_key(members_, key);
    return it != members_.end() && it->key == key ? &it->value : nullptr;
}

std::optional<JsonValue> JsonObject::insert(std::string key, JsonValue value) {
    auto it = lower_bound_key(members_, key);
    if (it != members_.end() && it->key == key) {
        // Moved out before the overwrite, so the caller gets the old value back; nullopt means the
        // key was new.
        std::optional<JsonValue> replaced = std::move(it->value);
        it->value = std::move(value);
        return replaced;
    }
    // Inserting at the searched position keeps the order. Pointers obtained from find may be
    // invalid afterwards.
    members_.insert(it, JsonMember{std::move(key), std::move(value)});
    return std::nullopt;
}

JsonObject JsonObject::from_members(std::vector<JsonMember> members) {
    // Stability keeps equal keys in input order, so the last one wins below: b=1, a=2, b=3 gives
    // a=2, b=3.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    JsonObject object;
    object.members_.reserve(members.size());
    for (auto& member : members) {
        if (!object.members_.empty() && object.members_.back().key == member.key) {
            object.members_.back().value = std::move(member.value);
        } else {
            object.members_.push_back(std::move(member));
        }
    }
    return object;
}

bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

// Integers beyond 2^53 may round here; a value that is not a number gives nullopt.
std::optional<double> JsonValue::number() const {
    if (const auto* u = as_u64()) {
        return static_cast<double>(*u);
    }
    if (const auto* i = as_i64()) {
        return static_cast<double>(*i);
    }
    if (const auto* f = as_f64()) {
        return *f;
    }
    return std::nullopt;
}

JsonValue json_string_value(std::string_view text) { return JsonValue(std::string(text)); }

std::optional<JsonValue> json_object_insert(JsonObject& object, std::string key, JsonValue value) {
    return object.insert(std::move(key), std::move(value));
}

JsonValue json_values_clone(std::span<const JsonValue> values) {
    JsonArray copy;
    copy.reserve(values.size());
    for (const auto& value : values) {
        copy.push_back(clone_finite(value));
    }
    return copy;
}

}  // namespace galvony
