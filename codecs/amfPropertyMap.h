// The two owning property maps of AMF values: AMFObject (an object's properties) and AMFEcmaArray (an ECMA
// array's), alike but for their wire form. Each map owns the values it points to; names are ordered by their
// unsigned bytes. No locks: a caller that shares a map guards it.
#pragma once

#include "foundation/uniString.h"

#include <map>
#include <vector>

class AMFVal;

// Shared body of the two maps; Kind gives the wire differences and the failure texts.
template <typename Kind> class AMFPropertyMap {
public:
    using map_t = std::map<uniString::utf8, AMFVal *>;

    AMFPropertyMap() = default;
    AMFPropertyMap(const AMFPropertyMap &other);
    AMFPropertyMap(AMFPropertyMap &&other) noexcept : m_properties(std::move(other.m_properties)) {}
    AMFPropertyMap &operator=(const AMFPropertyMap &other);
    AMFPropertyMap &operator=(AMFPropertyMap &&other) noexcept;
    ~AMFPropertyMap() { clear(); }

    // The stored value (lent, not handed over), or null.
    AMFVal *getProperty(const uniString::utf8 &name) const;
    // Takes ownership of value. Throws on a name already present, then on a null value.
    void addProperty(const uniString::utf8 &name, AMFVal *value);
    void clear();
    const map_t &properties() const noexcept { return m_properties; }

    // Reads a property list (ending 00 00 09) and replaces the contents with it; on a failure the map is
    // unchanged and everything read so far is freed. depth: containers already open around this one.
    void decode(const char *&cursor, int &remaining, int encoding, const uniString::utf8 &logPrefix,
                int depth = 1);
    void serialize(std::vector<unsigned char> &out, int encoding, const uniString::utf8 &logPrefix,
                   int depth = 1) const;
    uniString::utf8 toString(int encoding, const uniString::utf8 &prefix) const;

private:
    map_t m_properties;
};

struct AMFObjectKind;
struct AMFEcmaArrayKind;

class AMFObject : public AMFPropertyMap<AMFObjectKind> {
public:
    using AMFPropertyMap::AMFPropertyMap;
};

class AMFEcmaArray : public AMFPropertyMap<AMFEcmaArrayKind> {
public:
    using AMFPropertyMap::AMFPropertyMap;
};
