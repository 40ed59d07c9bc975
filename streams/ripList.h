// The reserved address lists: listeners whose address text is listed may take the place of unreserved ones
// and pass a reserved-only stream. One list per stream ID (0 is the global list) in the process-wide
// ripListInstance, loaded from and saved to the list files. Looks no name up itself (a text given by name
// takes the caller's answer); never holds its lock across a file operation; a client's texts grant nothing.
#pragma once

#include "foundation/uniString.h"
#include "streams/listAddress.h"

#include <vector>

class ripList {
public:
    class impl;

    struct rip_t {
        uniString::utf8 address;
        uniString::utf8 resolvedAddress;
        unsigned long sid = 0;
    };

    ripList();
    ~ripList();
    ripList(const ripList &) = delete;
    ripList &operator=(const ripList &) = delete;

    // Whether an entry of list sid has the text as its address or resolved address, byte for byte. Never
    // looks anything up.
    bool find(const uniString::utf8 &address, unsigned long sid);
    // Appends an entry without a duplicate test. An invalid address gives false when quiet, else throws
    // std::runtime_error "[RIP] Invalid IP specified - ...". A text that is no dotted address is resolved
    // through answers (listAddress::resolve), which may throw listAddress::unanswered before anything
    // changed.
    bool add(const uniString::utf8 &address, unsigned long sid, bool quiet,
             const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Erases the first entry of list sid whose address or resolved address is the text (then one retry with
    // the text's answer as a host name, which may throw as above), or with anyEntry every entry of list sid.
    bool remove(const uniString::utf8 &address, unsigned long sid, bool anyEntry,
                const listAddress::hostAnswers &answers = listAddress::noLookups);
    // Appends copies of list sid's entries, in list order.
    void getList(std::vector<rip_t> &out, unsigned long sid);
    // Replaces list sid by a reserved-list file's addresses. False without a message, the list unchanged,
    // when the file does not exist; false with an ERROR line naming it, the list unchanged, when it is there
    // but cannot be read (it is then never saved over until a load succeeds); false with an ERROR line when
    // the load failed.
    bool load(const uniString::utf8 &fileName, unsigned long sid);
    // Rewrites the file from list sid (an empty list removes it); false with an ERROR line on failure, or for
    // a file whose last load could not read it, when the old file stays as it was.
    bool save(const uniString::utf8 &fileName, unsigned long sid);

private:
    impl *m_impl;
};

extern ripList ripListInstance;

// Reloads the global reserved list (`ripfile`) and the own list of every configured stream that sets
// `streamripfile_N`, reporting by log lines only (the WINCH and administration reload).
void reloadReservedLists();
// The same over the given stream IDs instead of the configured streams.
void reloadReservedLists(const std::vector<unsigned long> &streamIDs);
