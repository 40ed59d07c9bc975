// Generated accessors of every catalogue option: text conversions for the
// option table and the locking typed getters. Nothing here validates a value:
// refusals belong to setOption and the file parser.
#include "config/config.h"

#include <cstdlib>

namespace {

using uniString::utf8;

// Text <-> value by option type. Parsing follows the C library's conversions
// (leading number, else 0) on purpose: option files written for this server
// rely on it.
template <typename T> struct optionText;

// Turns option text into typed values and back for the options listed in configOptions.def. The
// list is expanded twice: first into the table accessors (assign, fetch, count, multi, def,
// clear), then into the typed getters. An assignment parses the text through optionText, stores it
// through storeAt and also keeps the text itself in m_assignedTexts, so assignedText can return
// what was written even where parsing changed it. The table accessors take no lock of their own,
// so their caller has to hold the config's mutex; assignedText and the typed getters take it
// themselves.
template <> struct optionText<int> {
    static int parse(const utf8 &text) { return std::atoi(text.chars()); }
    static utf8 render(int value) { return config::revert(value); }
    static utf8 renderDefault(int value) { return config::revert(value); }
};

template <> struct optionText<uint32_t> {
    // The cast wraps modulo 2^32 instead of refusing: "-1" is stored as 4294967295.
    static uint32_t parse(const utf8 &text) { return static_cast<uint32_t>(std::atol(text.chars())); }
    static utf8 render(uint32_t value) { return utf8(stringUtil::tos(value)); }
    static utf8 renderDefault(uint32_t value) { return config::revert(static_cast<int>(value)); }
};

template <> struct optionText<double> {
    static double parse(const utf8 &text) { return std::atof(text.chars()); }
    static utf8 render(double value) { return utf8(stringUtil::tos(value)); }
    // A default loses its fraction before it is rendered: 2.5 is handed on as 2, while render
    // above passes the double as it is.
    static utf8 renderDefault(double value) { return config::revert(static_cast<int>(value)); }
};

template <> struct optionText<bool> {
    // The text is read as a number, not as a word: "1", "2" and "-1" give true, while "0", an
    // empty text, "true" and "yes" give false, because atoi finds no leading digits in the words.
    static bool parse(const utf8 &text) { return std::atoi(text.chars()) != 0; }
    static utf8 render(bool value) { return value ? utf8("1") : utf8("0"); }
    static utf8 renderDefault(bool value) { return render(value); }
};

// Text needs no conversion, so these hand back a reference to their own argument. It is valid only
// as long as that argument; the fetch accessors return by value and so copy it in time.
template <> struct optionText<utf8> {
    static const utf8 &parse(const utf8 &text) { return text; }
    static const utf8 &render(const utf8 &value) { return value; }
    static const utf8 &renderDefault(const utf8 &value) { return value; }
};

// Stores one value at an index of an option's vector. The accessors below pass the option's
// default as the fill value, and globals use index 0 whatever index they were called with.
template <typename T>
void storeAt(std::vector<T> &values, unsigned long index, const utf8 &text, const T &fill) {
    // This has to be a compile-time choice: with a plain if, both calls would have to compile for
    // every T. Strings go on as they are, the other types are parsed first.
    if constexpr (std::is_same_v<T, utf8>)
        config::assignMulti(values, index, text, fill);
    else
        config::native_assignMulti(values, index, optionText<T>::parse(text), fill);
}

} // namespace

// ---- table accessors -------------------------------------------------------
#define QV_GLOBAL(key, member, type, def, deferred, getter)                                                  \
    void config::assign_##member(unsigned long, const utf8 &text) {                                          \
        storeAt(m_##member, 0, text, default_##member());                                                    \
        m_assignedTexts[{utf8(#key), 0}] = text;                                                             \
    }                                                                                                        \
    utf8 config::fetch_##member(unsigned long) const {                                                       \
        return optionText<opt##type>::render(nolock_##member());                                             \
    }                                                                                                        \
    std::size_t config::count_##member() const { return 1; }                                                 \
    bool config::multi_##member() const { return false; }                                                    \
    utf8 config::def_##member() const { return optionText<opt##type>::renderDefault(default_##member()); }   \
    void config::clear_##member() {                                                                          \
        m_##member.clear();                                                                                  \
        forgetAssignedTexts(#key);                                                                           \
    }
// The per-stream form also marks the index in the _sets member, which records that the stream was
// given a value even if it equals the default. Clearing must drop values, marks and texts
// together, or a mark would outlive its value. The count is the length of the value vector, not
// the number of marked streams.
#define QV_STREAM(key, member, type, def, indexMode, getter)                                                 \
    void config::assign_##member(unsigned long subIndex, const utf8 &text) {                                 \
        storeAt(m_##member, subIndex, text, default_##member());                                             \
        m_##member##_sets[subIndex] = true;                                                                  \
        m_assignedTexts[{utf8(#key), subIndex}] = text;                                                      \
    }                                                                                                        \
    utf8 config::fetch_##member(unsigned long subIndex) const {                                              \
        return optionText<opt##type>::render(nolock_##member(subIndex));                                     \
    }                                                                                                        \
    std::size_t config::count_##member() const { return m_##member.size(); }                                 \
    bool config::multi_##member() const { return true; }                                                     \
    utf8 config::def_##member() const { return optionText<opt##type>::renderDefault(default_##member()); }   \
    void config::clear_##member() {                                                                          \
        m_##member.clear();                                                                                  \
        m_##member##_sets.clear();                                                                           \
        forgetAssignedTexts(#key);                                                                           \
    }
#include "config/configOptions.def"

// Entries are ordered by key, then index, so those of one key lie side by side and index 0 is the
// lowest possible start. With (a,0), (a,3) and (b,1) stored, forgetting "a" erases the first two
// and stops at (b,1).
void config::forgetAssignedTexts(const char *key) {
    const utf8 k(key);
    for (auto it = m_assignedTexts.lower_bound({k, 0}); it != m_assignedTexts.end() && it->first.first == k;)
        it = m_assignedTexts.erase(it);
}

// An empty result means either that nothing was assigned or that an empty text was. The text of a
// global option is kept under index 0, so ask for it with 0.
utf8 config::assignedText(const utf8 &key, unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    const auto it = m_assignedTexts.find({key, subIndex});
    return it == m_assignedTexts.end() ? utf8() : it->second;
}

// ---- typed getters: one short hold of the mutex, value copied out -----------
#define QV_PLAIN_GLOBAL_GETTER(type, member)                                                                 \
    config::opt##type config::member() const {                                                               \
        KTQ_namespace::mutexLocker guard(m_lock);                                                            \
        return nolock_##member();                                                                            \
    }
// The lookup itself is in the nolock_ form, which code that already holds the mutex calls
// directly, as the combined getters in config_effective.cpp do.
#define QV_PLAIN_STREAM_GETTER(type, member)                                                                 \
    config::opt##type config::member(unsigned long subIndex) const {                                         \
        KTQ_namespace::mutexLocker guard(m_lock);                                                            \
        return nolock_##member(subIndex);                                                                    \
    }
// Deliberately empty: a derived option has its getter written by hand, such as
// config::stream_songHistory with its fallback to the global value. Generating one as well would
// define the same method twice.
#define QV_DERIVED_GLOBAL_GETTER(type, member)
#define QV_DERIVED_STREAM_GETTER(type, member)
// The getter column of a list row is pasted into the macro name, so PLAIN picks the locking getter
// and DERIVED the empty macro. These second definitions need the earlier QV_GLOBAL and QV_STREAM
// to be undefined by the time they are reached.
#define QV_GLOBAL(key, member, type, def, deferred, getter) QV_##getter##_GLOBAL_GETTER(type, member)
#define QV_STREAM(key, member, type, def, indexMode, getter) QV_##getter##_STREAM_GETTER(type, member)
#include "config/configOptions.def"
