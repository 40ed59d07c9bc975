// The property lists of AMF objects and ECMA arrays: ownership, the sorted wire form with its 00 00 09 end
// mark, and the "{ ... }" readable form. Decoding builds into a scratch map and moves it in only when the
// whole list has been read, so a failure leaves the map as it was.
#include "codecs/amfPropertyMap.h"

#include "codecs/amfVal.h"
#include "codecs/amfWire.h"

#include <memory>
#include <stdexcept>

using uniString::utf8;

// The wire and text differences of the two maps.
struct AMFObjectKind {
    static constexpr bool hasCount = false;
    // Null is harmless here: only the hasCount branch of decode reads this text, and that branch
    // is not compiled for objects.
    static constexpr const char *tooShortHead = nullptr;
    static constexpr const char *tooShortForEnd = " Insufficient data for AMF0 object marker.";
    static constexpr const char *emptyName = " AMF0 object has null string keyed property";
    static constexpr const char *tooShortForName = " Insufficient data for AMF0 object marker.";
    static constexpr const char *shortName = " Insufficient data for AMF0 object property key.";
};

struct AMFEcmaArrayKind {
    static constexpr bool hasCount = true;
    static constexpr const char *tooShortHead = " Insufficient data for AMF0 ECMA array type.";
    static constexpr const char *tooShortForEnd = " Insufficient data for ECMA array type.";
    static constexpr const char *emptyName = " AMF0 ECMA array type has null string keyed property";
    static constexpr const char *tooShortForName = " Insufficient data for AMF0 ECMA array type.";
    static constexpr const char *shortName = " Insufficient data for AMF0 ECMA array type property key.";
};

namespace {

// Owns the values read so far until they move into the map.
struct scratchMap {
    std::map<utf8, AMFVal *> entries;
    // Runs on every way out of decode. After a throw it frees the values read so far; after
    // success the map it holds is empty.
    ~scratchMap() {
        for (auto &[name, value] : entries)
            delete value;
    }
};

} // namespace

// AMFVal's own copy duplicates its maps in turn, so the whole tree is copied. The source is
// already in key order, so the hint at the end spares a search for each entry.
template <typename Kind> AMFPropertyMap<Kind>::AMFPropertyMap(const AMFPropertyMap &other) {
    for (const auto &[name, value] : other.m_properties)
        m_properties.emplace_hint(m_properties.end(), name, value ? new AMFVal(*value) : nullptr);
}

template <typename Kind> AMFPropertyMap<Kind> &AMFPropertyMap<Kind>::operator=(const AMFPropertyMap &other) {
    // Without this test, clear() would delete the very values about to be copied.
    if (this == &other)
        return *this;
    clear();
    for (const auto &[name, value] : other.m_properties)
        m_properties.emplace_hint(m_properties.end(), name, value ? new AMFVal(*value) : nullptr);
    return *this;
}

template <typename Kind>
AMFPropertyMap<Kind> &AMFPropertyMap<Kind>::operator=(AMFPropertyMap &&other) noexcept {
    if (this != &other) {
        clear();
        // Only the pointers move. Clearing the source's map afterwards, without deleting, leaves
        // each value with one owner.
        m_properties = std::move(other.m_properties);
        other.m_properties.clear();
    }
    return *this;
}

template <typename Kind> AMFVal *AMFPropertyMap<Kind>::getProperty(const utf8 &name) const {
    const auto it = m_properties.find(name);
    return it == m_properties.end() ? nullptr : it->second;
}

// On either throw the map has not taken the value, so it still belongs to the caller.
template <typename Kind> void AMFPropertyMap<Kind>::addProperty(const utf8 &name, AMFVal *value) {
    if (m_properties.count(name) != 0)
        throwEx(utf8("addProperty") + " property " + name + " already exists");
    if (value == nullptr)
        throwEx(utf8("addProperty") + " value is null.");
    m_properties.emplace(name, value);
}

template <typename Kind> void AMFPropertyMap<Kind>::clear() {
    for (auto &[name, value] : m_properties)
        delete value;
    m_properties.clear();
}

// For an object, the bytes 00 01 61 05 00 00 09 give one property: length 1, name "a", marker 5
// (null). Three bytes are then left, and they match the end mark.
template <typename Kind>
void AMFPropertyMap<Kind>::decode(const char *&cursor, int &remaining, int encoding, const utf8 &logPrefix,
                                  int depth) {
    if constexpr (Kind::hasCount) {
        // The smallest array is 7 bytes: a 4-byte count and the 3-byte end mark.
        if (remaining < 7)
            amfWire::fail(logPrefix, Kind::tooShortHead);
        cursor += 4; // the count says nothing the end mark does not
        remaining -= 4;
    }
    scratchMap read;
    for (;;) {
        if (remaining <= 2)
            amfWire::fail(logPrefix, Kind::tooShortForEnd);
        if (cursor[0] == 0 && cursor[1] == 0 && cursor[2] == 9) {
            cursor += 3;
            remaining -= 3;
            break;
        }
        // The end mark was ruled out above, so a zero length here is an empty name, as in 00 00
        // 05.
        if (cursor[0] == 0 && cursor[1] == 0)
            amfWire::fail(logPrefix, Kind::emptyName);
        // A property needs at least 4 bytes: two of length, one of name and one of value marker.
        if (remaining <= 3)
            amfWire::fail(logPrefix, Kind::tooShortForName);
        const unsigned nameLength = amfWire::takeLength16(cursor, remaining);
        if (static_cast<unsigned>(remaining) < nameLength)
            amfWire::fail(logPrefix, Kind::shortName);
        utf8 name(cursor, nameLength);
        cursor += nameLength;
        remaining -= static_cast<int>(nameLength);

        // Holds the value while its decode may throw. It is released only once the map has a slot
        // for it, so it has an owner at each step.
        auto value = std::make_unique<AMFVal>();
        // The depth goes on unchanged because AMFVal counted this container before calling.
        value->decode(cursor, remaining, encoding, logPrefix, depth);
        AMFVal *&slot = read.entries[std::move(name)];
        delete slot; // a repeated name keeps the later value
        slot = value.release();
    }
    // Nothing in the old contents is touched until the whole list has been read. The swap then
    // leaves the scratch map empty.
    clear();
    m_properties.swap(read.entries);
}

template <typename Kind>
void AMFPropertyMap<Kind>::serialize(std::vector<unsigned char> &out, int encoding, const utf8 &logPrefix,
                                     int depth) const {
    // Four zero bytes fill the count field, which decode skips unread.
    if constexpr (Kind::hasCount)
        out.insert(out.end(), {0, 0, 0, 0});
    // Properties go out in name order, not in the order they were added.
    for (const auto &[name, value] : m_properties) {
        amfWire::putText(out, name, logPrefix);
        // A null pointer is written as a null value, so that the name still has a value after it.
        if (value)
            value->serialize(out, encoding, logPrefix, depth);
        else
            AMFVal::null().serialize(out, encoding, logPrefix, depth);
    }
    out.insert(out.end(), {0, 0, 9});
}

// Each value is given the inner indent as its own prefix, so the tab appears again after the
// colon: a true boolean "a" with an empty prefix prints as "{", then tab "a: " tab "true", then
// "}".
template <typename Kind> utf8 AMFPropertyMap<Kind>::toString(int encoding, const utf8 &prefix) const {
    utf8 text = prefix + "{\n";
    const utf8 inner = prefix + "\t";
    for (const auto &[name, value] : m_properties) {
        text += inner + name + ": ";
        if (value)
            text += value->toString(encoding, inner);
        text += "\n";
    }
    text += prefix + "}";
    return text;
}

// The member bodies live in this source file, so the kinds that other files can link against are
// the ones instantiated here. AMFVal must be complete at this point, since clear() deletes values.
template class AMFPropertyMap<AMFObjectKind>;
template class AMFPropertyMap<AMFEcmaArrayKind>;
