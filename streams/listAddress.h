// Address texts of the ban and reserved lists: how a text becomes an IPv4 value (a dotted address as is,
// anything else through a host-name answer its caller looked up ahead), the removal both lists share, and how
// the lists are named in log lines. Never looks a name up itself, so no list operation waits for a resolver.
#pragma once

#include "foundation/ktqMutex.h"
#include "foundation/systemLogger.h"
#include "foundation/uniString.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace listAddress {

// All ones: what inet_addr gives for a text it refuses, and what an unresolvable text stands for.
constexpr uint32_t noAddress = 0xFFFFFFFFu;

struct resolved {
    uint32_t numeric = noAddress; // network byte order
    std::string resolvedAddress;  // the dotted text a host name gave; empty for a numeric text
    // Neither 0.0.0.0 nor 255.255.255.255.
    bool valid() const { return numeric != 0 && numeric != noAddress; }
};

// A host name a strict hostAnswers was asked for before it held its answer: look it up (off the worker)
// and run the operation again.
class unanswered : public std::runtime_error {
public:
    explicit unanswered(const std::string &host)
        : std::runtime_error("no answer yet for `" + host + "'"), m_host(host) {}
    const std::string &host() const noexcept { return m_host; }

private:
    std::string m_host;
};

// The host-name lookups (port 0) a caller made ahead, on the resolver, for the list operations that need
// them. Without an answer a name counts as one that does not resolve, or, when strict, throws unanswered
// (before the operation has changed anything).
class hostAnswers {
public:
    explicit hostAnswers(bool strict = false) : m_strict(strict) {}
    // dotted: the lookup's answer, empty when it found none (or did not end in time).
    void answer(const std::string &host, const std::string &dotted) { m_answers[host] = dotted; }
    // The dotted answer for the text; empty when there is none.
    std::string addressOf(const uniString::utf8 &text) const;

private:
    std::map<std::string, std::string> m_answers;
    bool m_strict;
};
// Answers nothing and never throws: what a caller that looked nothing up passes.
extern const hostAnswers noLookups;

// inet_addr on the text; when it refuses, the answer for the text as a host name, when inet_addr accepts
// it. A dotted address is never looked up; a text holding a NUL byte is never valid.
resolved resolve(const uniString::utf8 &text, const hostAnswers &answers);

// A text that only a host-name lookup can make an address of: not dotted, and made only of what a host name
// holds (letters, digits, '-', '.', '_').
bool needsLookup(const uniString::utf8 &text);

// The lookups of the entries a list file names by host name, on the resolver's threads, so a load (at
// start-up, before the server listens, or on the main loop) never waits for them. answered runs once per
// lookUp with what resolve would have given: at once when the answer is kept, else on a resolver thread.
// No call runs once the object is gone, so a list holds it as its last member.
class lateAnswers {
public:
    lateAnswers() : m_state(std::make_shared<state>()) {}
    ~lateAnswers();
    lateAnswers(const lateAnswers &) = delete;
    lateAnswers &operator=(const lateAnswers &) = delete;

    void lookUp(const uniString::utf8 &text, std::function<void(const resolved &)> answered);

private:
    struct state {
        std::mutex lock; // held while an answer is handed over; taken before the list's own lock
        bool live = true;
    };
    std::shared_ptr<state> m_state;
};

// Erases, under lock, the first entry of list sid that matches(entry, text) accepts, or with anyEntry every
// entry of list sid. When one entry was asked for and none matched, tries once more with the answer for the
// text as a host name. Whether anything was erased.
template <class Entries, class Matches>
bool removeEntries(KTQ_namespace::mutex &lock, Entries &entries, const uniString::utf8 &text,
                   unsigned long sid, bool anyEntry, const hostAnswers &answers, Matches matches) {
    const auto erase = [&](const uniString::utf8 &t) {
        KTQ_namespace::mutexLocker guard(lock);
        bool erased = false;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->sid != sid) {
                ++it;
            } else if (anyEntry) {
                it = entries.erase(it);
                erased = true;
            } else if (matches(*it, t)) {
                entries.erase(it);
                return true;
            } else {
                ++it;
            }
        }
        return erased;
    };
    if (erase(text))
        return true;
    if (anyEntry)
        return false;
    const std::string looked = answers.addressOf(text);
    return !looked.empty() && erase(uniString::utf8(looked));
}

// The answer lateAnswers gives for an entry a file named by host: the first entry still waiting that
// is(entry) accepts takes the address, or goes, with the line's warning (refusal), when the name does not
// resolve. The list lock is taken here, the warning logged after it.
template <class Entries, class Is>
void settleAwaited(KTQ_namespace::mutex &lock, Entries &entries, Is is, const resolved &got,
                   const std::string &refusal) {
    bool dropped = false;
    {
        KTQ_namespace::mutexLocker guard(lock);
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (!it->awaited || !is(*it))
                continue;
            if (got.valid()) {
                it->numericAddress = got.numeric;
                it->resolvedAddress = uniString::utf8(got.resolvedAddress);
                it->awaited = false;
            } else {
                entries.erase(it);
                dropped = true;
            }
            break;
        }
    }
    if (dropped)
        logWarning(refusal);
}

// "global" for stream ID 0, "sid=N" otherwise.
std::string listName(unsigned long sid);

} // namespace listAddress
