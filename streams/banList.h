// The ban lists: IPv4 addresses and ranges within one /24 network that may not use the server, one list per
// stream ID (0 is the global list) in the one process-wide banListInstance. Loads and saves the list files.
// Looks no name up itself (a text given by name takes the caller's answer); never holds its lock across a
// file operation; a client's texts grant nothing here.
#pragma once

#include "foundation/uniString.h"
#include "streams/listAddress.h"

#include <vector>

class banList {
public:
    class impl;

    struct ban_t {
        uniString::utf8 address;
        unsigned int mask = 255;
        uniString::utf8 comment;
        uniString::utf8 resolvedAddress;
        unsigned long sid = 0;
    };

    banList();
    ~banList();
    banList(const banList &) = delete;
    banList &operator=(const banList &) = delete;

    // A text that is no dotted address is resolved through answers (listAddress::resolve), which may throw
    // listAddress::unanswered before anything changed.

    // Whether an entry of list sid covers the address (a text that neither parses nor resolves stands for
    // 255.255.255.255).
    bool isBanned(const uniString::utf8 &address, unsigned long sid,
                  const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Whether list sid has an entry with exactly this mask that covers the address.
    bool find(const uniString::utf8 &address, unsigned int mask, unsigned long sid,
              const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Appends an entry without a duplicate test. Throws std::runtime_error "[BAN] Invalid IP specified - ..."
    // or "[BAN] Invalid MASK specified - ...".
    bool add(const uniString::utf8 &address, unsigned int mask, const uniString::utf8 &comment,
             unsigned long sid, const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Erases the first entry of list sid with this mask whose address or resolved address is the text (then
    // one retry with the text's answer as a host name), or with anyEntry every entry of list sid.
    bool remove(const uniString::utf8 &address, unsigned int mask, unsigned long sid, bool anyEntry,
                const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Appends copies of list sid's entries, in list order.
    void getList(std::vector<ban_t> &out, unsigned long sid);
    // Adds a ban file's entries to list sid. False without a message when the file does not exist; false
    // with an ERROR line naming it when it is there but cannot be read (it is then never saved over until a
    // load succeeds) or when the load failed (entries before the failing line stay).
    bool load(const uniString::utf8 &fileName, unsigned long sid);
    // Rewrites the file from list sid (an empty list removes it); false with an ERROR line on failure, or for
    // a file whose last load could not read it, when the old file stays as it was.
    bool save(const uniString::utf8 &fileName, unsigned long sid);

private:
    impl *m_impl;
};

extern banList banListInstance;
