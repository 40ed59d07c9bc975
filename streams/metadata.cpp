// The metadata record: an ordered multimap of owned values, its key names,
// its XML rendering and the replay-gain lookup. A record has no lock: one
// thread uses it at a time.
#include "streams/metadata.h"

#include <cstdlib>
#include <memory>

namespace {

constexpr char userTextKey[] = "TXXX";

} // namespace

const std::string &metadata::NAME() {
    static const std::string key("TIT2");
    return key;
}

const std::string &metadata::ARTIST() {
    static const std::string key("TPE1");
    return key;
}

const std::string &metadata::ALBUM() {
    static const std::string key("TALB");
    return key;
}

const std::string &metadata::GENRE() {
    static const std::string key("TCON");
    return key;
}

const std::string &metadata::YEAR() {
    static const std::string key("TYER");
    return key;
}

const std::string &metadata::URL() {
    static const std::string key("URL");
    return key;
}

metadata::metadata(const metadata &other) { copyFrom(other); }

metadata &metadata::operator=(const metadata &other) {
    copyFrom(other);
    return *this;
}

metadata::~metadata() { clear(); }

void metadata::copyFrom(const metadata &other) {
    if (&other == this)
        return;
    // Clone into a scratch map first, so a failed copy leaves this record intact.
    metadata copy;
    for (const auto &[key, value] : other.entries) {
        if (!value)
            continue;
        std::unique_ptr<metaValue_base> v(value->clone());
        copy.entries.emplace(key, v.get());
        v.release();
    }
    entries.swap(copy.entries);
}

void metadata::add(const std::string &key, metaValue_base *value) {
    std::unique_ptr<metaValue_base> owned(value);
    entries.emplace(key, owned.get()); // multimap: placed after the equal keys
    owned.release();
}

void metadata::erase(const std::string &key) {
    auto [first, last] = entries.equal_range(key);
    for (auto it = first; it != last; ++it)
        delete it->second;
    entries.erase(first, last);
}

void metadata::clear() {
    for (auto &entry : entries)
        delete entry.second;
    entries.clear();
}

metadata::metaValue_base *metadata::get(const std::string &key) const {
    // The first added of equal keys is the lower bound (find may land on any of them).
    auto it = entries.lower_bound(key);
    return it != entries.end() && it->first == key ? it->second : nullptr;
}

uniString::utf8 metadata::getString(const std::string &key) const { return valueToString(get(key)); }

bool metadata::exists(const std::string &key) const { return entries.find(key) != entries.end(); }

bool metadata::nameMissing() const { return !exists(NAME()); }

uniString::utf8 metadata::valueToString(const metaValue_base *v) {
    return v ? v->toString() : uniString::utf8();
}

uniString::utf8 metadata::valueToXML(const std::string &key, const metaValue_base *v) {
    return v ? v->toXML(key) : uniString::utf8();
}

uniString::utf8 metadata::valueXML(const std::string &key, const uniString::utf8 &v) {
    return "<" + key + ">" + v.escapeXML() + "</" + key + ">";
}

uniString::utf8 metadata::valueXML(const std::string &key, const ID3V2::userText_t &v) {
    return "<" + key + " description=\"" + v.description.escapeXML() + "\">" + v.text.escapeXML() + "</" +
           key + ">";
}

uniString::utf8 metadata::toXML() const {
    uniString::utf8 xml(xmlDeclaration);
    xml += xmlOpen;
    for (const auto &[key, value] : entries)
        xml += valueToXML(key, value);
    xml += xmlClose;
    return xml;
}

bool metadata::getReplayGain(double &gain) const {
    auto [first, last] = entries.equal_range(userTextKey);
    for (auto it = first; it != last; ++it) {
        const auto *ut = dynamic_cast<const metaValue<ID3V2::userText_t> *>(it->second);
        if (!ut)
            continue;
        // Taggers write one of these two spellings; other cases are not ours to guess.
        if (ut->value.description == "replaygain_track_gain" ||
            ut->value.description == "REPLAYGAIN_TRACK_GAIN") {
            gain = std::atof(std::string(ut->value.text.begin(), ut->value.text.end()).c_str());
            return true;
        }
    }
    return false;
}

bool metadata::hasReplayGain() const {
    double scratch = 0.0;
    return getReplayGain(scratch);
}
