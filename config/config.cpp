// Construction of the option table, run-time option changes (setOption) and
// the reset of all options. Everything that takes the mutex here takes no
// other lock and logs nothing.
#include "config/config.h"

#include <cstdlib>
#include <set>
#include <stdexcept>

using uniString::utf8;

// Fills the onChange slot of each row the constructor builds, so setOptionText has something to
// call for an option that needs no reaction.
void config::noChangeCallback() {}

// Builds the key-to-accessor table by expanding the option catalogue once through the three row
// macros. A row holds member pointers, not values, so an alias key works on the same storage as
// the option whose member it names.
config::config() {
// The initialisers are positional: their order must stay that of accessor_t's fields. Two
// neighbouring fields can share a signature, as multi and a plain bool test would, so a swap may
// still compile.
#define QV_ROW(key, member, deferred, indexMode)                                                             \
    optionTable.emplace(utf8(#key), accessor_t{&config::assign_##member, &config::fetch_##member,            \
                                               &config::count_##member, &config::multi_##member,             \
                                               &config::def_##member, &config::clear_##member,               \
                                               &config::noChangeCallback, deferred, indexMode});
#define QV_GLOBAL(key, member, type, def, deferred, getter) QV_ROW(key, member, deferred, 0)
#define QV_ALIAS(key, member) QV_ROW(key, member, false, 0)
// Per-stream rows are never deferred; their indexMode comes from the catalogue and decides whether
// setOptionText checks and uses the suffix.
#define QV_STREAM(key, member, type, def, indexMode, getter) QV_ROW(key, member, false, indexMode)
#include "config/configOptions.def"
#undef QV_ROW
}

config::~config() = default;

// With two values held, index 5 and fill "x", the vector grows to six slots: 2 to 4 hold "x" and
// slot 5 holds the text. Slot maps are left to the caller.
void config::assignMulti(std::vector<utf8> &values, std::vector<utf8>::size_type index, const utf8 &text,
                         const utf8 &fill) {
    native_assignMulti(values, index, text, fill);
}

utf8 config::revert(int value) { return utf8(stringUtil::tos(value)); }

// ---- per-stream extras for the removal of a stream configuration -----------
#define QV_UNREAD(member)                                                                                    \
    void config::unread_##member(unsigned long subIndex) {                                                   \
        assignMulti(m_##member, subIndex, utf8(), utf8());                                                   \
        m_##member##_sets[subIndex] = false;                                                                 \
    }
// isSet_ tests whether the index is in the slot map, not the flag stored there. After one of these
// runs, stream N therefore still counts as set, with empty text: effective_stream_backupFile(N)
// gives that empty text and not the global file. They take no lock themselves.
QV_UNREAD(stream_w3cLog)
QV_UNREAD(stream_backupFile)
QV_UNREAD(stream_banFile)
QV_UNREAD(stream_ripFile)
#undef QV_UNREAD

bool config::read_stream_banFile(unsigned long subIndex) const { return isSet_stream_banFile(subIndex); }
bool config::read_stream_ripFile(unsigned long subIndex) const { return isSet_stream_ripFile(subIndex); }

// The presence test and the read share one hold of the mutex, so no change can fall between them.
// Only the nolock_ reads may be used here, because the plain getters would take the same
// non-recursive mutex again.
bool config::effective_stream_autoDumpUsers(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_autoDumpUsers(subIndex) ? nolock_stream_autoDumpUsers(subIndex)
                                                : nolock_autoDumpUsers();
}

bool config::effective_stream_ripOnly(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_ripOnly(subIndex) ? nolock_stream_ripOnly(subIndex) : nolock_ripOnly();
}

// Unlike ifSet_stream_banFile, a slot that is set but empty counts here as no list of its own.
bool config::stream_hasOwnBanFile(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_banFile(subIndex) && !nolock_stream_banFile(subIndex).empty();
}

bool config::stream_hasOwnRipFile(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_ripFile(subIndex) && !nolock_stream_ripFile(subIndex).empty();
}

// Keeps "not set" (nullopt) apart from "set to nothing" (an empty text), which the plain value
// alone cannot show.
#define QV_IF_SET(member)                                                                                    \
    std::optional<utf8> config::ifSet_##member(unsigned long subIndex) const {                               \
        KTQ_namespace::mutexLocker guard(m_lock);                                                            \
        if (!isSet_##member(subIndex))                                                                       \
            return std::nullopt;                                                                             \
        return nolock_##member(subIndex);                                                                    \
    }
QV_IF_SET(stream_w3cLog)
QV_IF_SET(stream_banFile)
QV_IF_SET(stream_ripFile)
#undef QV_IF_SET

utf8 config::effective_stream_introFile(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_introFile(subIndex) ? nolock_stream_introFile(subIndex) : nolock_introFile();
}

utf8 config::effective_stream_backupFile(unsigned long subIndex) const {
    KTQ_namespace::mutexLocker guard(m_lock);
    return isSet_stream_backupFile(subIndex) ? nolock_stream_backupFile(subIndex) : nolock_backupFile();
}

utf8 config::stream_introFile_Default() const { return utf8(); }
utf8 config::stream_mrdxCipherKey_Default() const { return utf8(); }
utf8 config::stream_relayURL_Default() const { return utf8(); }
utf8 config::stream_password_Default() const { return utf8(); }
utf8 config::stream_adminPassword_Default() const { return utf8(); }
utf8 config::stream_publicServer_Default() const { return utf8(); }

// ---- setOption ---------------------------------------------------------------
namespace {

// Leading-number parse of a suffix that cannot overflow (a long run of
// digits saturates rather than wrapping into range).
long long suffixNumber(const utf8 &piece) {
    // Text without leading digits gives 0 and a number too large gives the largest long long; the
    // range check in setOptionText refuses both for indexed keys. "12abc" reads as 12.
    const utf8 text = stringUtil::stripChar(piece, &stringUtil::myspace, true, true);
    return std::strtoll(text.chars(), nullptr, 10);
}

} // namespace

// Values end up in the configuration file, one per line; an authhash also
// ends up in directory requests.
bool config::acceptableValue(const utf8 &base, const utf8 &value) {
    // A line end inside a value would begin a second line in the file, which could then be read as
    // another setting.
    for (const auto c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    // The comparison is exact, so the caller must pass the base key already in lower case, as
    // setOptionText does.
    if (base == "streamauthhash" && !value.empty()) {
        if (value.size() > 64)
            return false;
        for (const auto c : value)
            if (!(stringUtil::safe_is_alpha(c) || uniString::is_a_number(c) || c == '-'))
                return false;
    }
    return true;
}

// Works in a fixed order: split the name, find the row, check the index, check the value, then
// store or defer. Each refusal throws before anything is stored.
void config::setOptionText(utf8 name, utf8 value) {
    // Held to the end, callbacks included, so a callback must not take this mutex. The generation
    // moves on at every exit, even after a refusal or an unchanged value.
    changeLock guard(*this);

    utf8 base = name;
    // A name without a suffix means stream 1 for an indexed key.
    long long subIndex = 1;
    if (name.find('_') != utf8::npos) {
        const auto pieces = stringUtil::tokenizer_if(name, [](unsigned char c) { return c == '_'; });
        base = pieces.empty() ? utf8() : pieces[0];
        // "key_" has no suffix to read: index 0, which indexed keys refuse.
        subIndex = pieces.size() > 1 ? suffixNumber(pieces[1]) : 0;
    }
    // Normalised before the lookup, so " StreamPassword _2" finds the same row as
    // "streampassword_2".
    base = stringUtil::toLower(stringUtil::stripChar(base, &stringUtil::myspace, true, true));

    const auto entry = optionTable.find(base);
    if (entry == optionTable.end())
        throw std::runtime_error("Unknown option " + base.toStdString());
    const accessor_t &row = entry->second;

    // Stays 0 for options without an index, whose suffix is thus ignored and whose value lives in
    // element 0.
    unsigned long index = 0;
    if (row.indexMode != 0) {
        // Checked while still signed, so -1 cannot turn into a huge unsigned index. The upper
        // bound also limits how far an assignment can grow the option's vector: to 65536 slots at
        // most.
        if (subIndex < 1 || subIndex > 65535)
            throw std::runtime_error("Invalid index for option " + base.toStdString());
        index = static_cast<unsigned long>(subIndex);
    }
    if (!acceptableValue(base, value))
        throw std::runtime_error("Invalid value for option " + base.toStdString());

    // An unchanged value ends here, with no assignment and no callback.
    if ((this->*row.fetch)(index) == value)
        return;
    // The request is only noted under the base key, a later one replacing an earlier one. The
    // stored value stays as it was, so fetch goes on giving the old text.
    if (row.deferred) {
        deferredChanges[base] = value;
        return;
    }
    (this->*row.assign)(index, value);

    std::set<void (*)()> callbacks;
    callbacks.insert(row.onChange);
    for (const auto callback : callbacks)
        if (callback)
            callback();
}

// Walks the whole table, so an option added to the catalogue is reset without a change here. No
// onChange callback runs; readers notice through the generation, which moves on once when the lock
// is released.
void config::clearAll() {
    changeLock guard(*this);
    for (const auto &[key, row] : optionTable)
        (this->*row.clear)();
    deferredMessages.clear();
    deferredChanges.clear();
}

// ---- the process's configuration ---------------------------------------------
config &globalConfig() {
    // Constructed on the first call, so static initialisers in other files may call this in
    // whatever order they run and still get a complete object.
    static config instance;
    return instance;
}

namespace {
// Any user of globalConfig links this file, so the object exists before main.
[[maybe_unused]] config &builtBeforeMain = globalConfig();
} // namespace
