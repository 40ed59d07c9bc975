// Map lookup with a default. Never fails: an absent key gives the default.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <type_traits>

template <typename K, typename V, typename C, typename A>
V mapGet(const std::map<K, V, C, A> &m, const std::type_identity_t<K> &key,
         std::type_identity_t<V> defaultValue) {
    auto it = m.find(key);
    return it == m.end() ? defaultValue : it->second;
}
