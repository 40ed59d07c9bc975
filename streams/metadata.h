// The song metadata record (values keyed by ID3v2 frame identifiers), its key
// names, and the conversions between XML metadata documents and StreamTitle
// texts. Pure text work: nothing here touches a stream, a lock or the logger.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "codecs/id3v2Values.h"
#include "foundation/uniString.h"

class metadata {
public:
    // A value held by the record; the record owns it and disposes of it through
    // the virtual destructor.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        virtual metaValue_base *clone() const = 0;
        virtual bool equals(const metaValue_base &other) const = 0;
        // One complete XML element named by the key.
        virtual uniString::utf8 toXML(const std::string &key) const = 0;
        virtual uniString::utf8 toString() const = 0;
    };

    template <typename T> class metaValue : public metaValue_base {
    public:
        explicit metaValue(const T &v) : value(v) {}
        metaValue_base *clone() const override { return new metaValue<T>(value); }
        bool equals(const metaValue_base &other) const override {
            const auto *o = dynamic_cast<const metaValue<T> *>(&other);
            return o && valueEquals(value, o->value);
        }
        uniString::utf8 toXML(const std::string &key) const override { return valueXML(key, value); }
        uniString::utf8 toString() const override { return valueText(value); }

        T value;
    };

    // Key names, built once on first use (thread-safe) and read-only afterwards.
    static const std::string &NAME();   // "TIT2"
    static const std::string &ARTIST(); // "TPE1"
    static const std::string &ALBUM();  // "TALB"
    static const std::string &GENRE();  // "TCON"
    static const std::string &YEAR();   // "TYER"
    static const std::string &URL();    // "URL"

    metadata() = default;
    metadata(const metadata &other);
    metadata &operator=(const metadata &other);
    ~metadata();

    void copyFrom(const metadata &other);
    // Takes ownership of value (null is accepted); equal keys keep the order added.
    void add(const std::string &key, metaValue_base *value);
    void erase(const std::string &key);
    void clear();

    metaValue_base *get(const std::string &key) const;
    uniString::utf8 getString(const std::string &key) const;
    bool exists(const std::string &key) const;
    bool nameMissing() const;

    static uniString::utf8 valueToString(const metaValue_base *v);
    static uniString::utf8 valueToXML(const std::string &key, const metaValue_base *v);

    uniString::utf8 toXML() const;
    bool getReplayGain(double &gain) const;
    bool hasReplayGain() const;

    // Readers of XML metadata documents. Each parses the document afresh and
    // throws only std::runtime_error (a document that is not well-formed).
    static uniString::utf8 getV1MetadataFromXML(const uniString::utf8 &xml);
    static uniString::utf8 getTitleFromXML(const uniString::utf8 &xml);
    static std::vector<uniString::utf8> getNextSongsFromXML(const uniString::utf8 &xml,
                                                            const std::vector<uniString::utf8> &fallback,
                                                            bool nextOnly);
    static uniString::utf8 getElementFromXML(const std::string &key, const uniString::utf8 &xml,
                                             const uniString::utf8 &defaultValue);

    // Writers; neither ever throws for a title that does not fit or is not UTF-8.
    static uniString::utf8 convertV1TitleToXML(const uniString::utf8 &title, const uniString::utf8 &url,
                                               const uniString::utf8 &pattern);
    static uniString::utf8 getTitleFromPattern(const uniString::utf8 &title);

    // The document frame that the record and the title conversions write.
    static constexpr const char *xmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
    static constexpr const char *xmlOpen = "<metadata>";
    static constexpr const char *xmlClose = "</metadata>";

private:
    static bool valueEquals(const uniString::utf8 &a, const uniString::utf8 &b) { return a == b; }
    static bool valueEquals(const ID3V2::userText_t &a, const ID3V2::userText_t &b) {
        return a.description == b.description && a.text == b.text;
    }
    static uniString::utf8 valueText(const uniString::utf8 &v) { return v; }
    static uniString::utf8 valueText(const ID3V2::userText_t &v) { return v.text; }
    static uniString::utf8 valueXML(const std::string &key, const uniString::utf8 &v);
    static uniString::utf8 valueXML(const std::string &key, const ID3V2::userText_t &v);

    std::multimap<std::string, metaValue_base *> entries;
};
