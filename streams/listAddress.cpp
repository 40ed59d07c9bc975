// Resolution of list address texts from the answers a caller looked up ahead, and the list names of log
// lines. Nothing here waits for the resolver: lateAnswers hands its answers over later, holding only its own
// lock.
#include "streams/listAddress.h"

#include "foundation/nameResolver.h"
#include "foundation/stringUtil.h"

#include <arpa/inet.h>

#include <cctype>

namespace listAddress {

const hostAnswers noLookups;

std::string hostAnswers::addressOf(const uniString::utf8 &text) const {
    const std::string host = text.toStdString();
    const auto found = m_answers.find(host);
    if (found != m_answers.end())
        return found->second;
    if (m_strict)
        throw unanswered(host);
    return std::string();
}

resolved resolve(const uniString::utf8 &text, const hostAnswers &answers) {
    resolved r;
    const std::string t = text.toStdString();
    // The C calls stop at a NUL, so "1.2.3.4\0junk" would pass as an address it is not.
    if (t.empty() || t.find('\0') != std::string::npos)
        return r;
    r.numeric = ::inet_addr(t.c_str());
    if (r.numeric != noAddress)
        return r;
    const std::string looked = answers.addressOf(text);
    if (looked.empty())
        return r;
    const uint32_t n = ::inet_addr(looked.c_str());
    if (n == noAddress)
        return r;
    r.numeric = n;
    r.resolvedAddress = looked;
    return r;
}

bool needsLookup(const uniString::utf8 &text) {
    const std::string t = text.toStdString();
    if (t.empty() || t.size() > 253 || ::inet_addr(t.c_str()) != noAddress)
        return false;
    // Only what a host name may hold; any other text (a comment, words, a dotted text that is no address)
    // is refused at once, as no lookup would find it.
    bool letter = false;
    for (const char c : t) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_')
            return false;
        letter = letter || !(std::isdigit(static_cast<unsigned char>(c)) || c == '.');
    }
    return letter;
}

lateAnswers::~lateAnswers() {
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->live = false;
}

void lateAnswers::lookUp(const uniString::utf8 &text, std::function<void(const resolved &)> answered) {
    const std::shared_ptr<state> s = m_state;
    nameResolver::forward(text.toStdString(), 0, [s, answered](const nameResolver::answer &a) {
        resolved r;
        const uint32_t n = a.text.empty() ? noAddress : ::inet_addr(a.text.c_str());
        if (n != noAddress) {
            r.numeric = n;
            r.resolvedAddress = a.text;
        }
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->live)
            answered(r);
    });
}

std::string listName(unsigned long sid) {
    return sid == 0 ? std::string("global") : "sid=" + stringUtil::tos(sid);
}

} // namespace listAddress
