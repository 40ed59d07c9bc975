// Where the ban and reserved list actions send the browser back, and which list a request works on. Pure
// text apart from the one configuration read that settles the list; nothing here touches a list.
#pragma once

#include "config/accessRights.h"
#include "foundation/uniString.h"

namespace adminListTargets {

// The stream whose own list the request works on: the request's stream when it names a list file of its
// own (`streambanfile_N` / `streamripfile_N` set and not empty), else 0, the global list.
unsigned long banListStream(unsigned long sid);
unsigned long ripListStream(unsigned long sid);

// A credential that opens stream sid (credential: what it opens there) also opens the list the stream's
// requests work on: the stream's own, or the global one for the global administrator alone.
bool opensBanList(unsigned long sid, accessRights credential);
bool opensRipList(unsigned long sid, accessRights credential);

// After the action ran (a duplicate and a failed removal included): "/admin.cgi?sid=N" followed by
// listMode ("&mode=viewban" / "&mode=viewrip") unless the request came from exactly "admin.cgi?sid=N", so a
// change made from the Listeners page returns there and one made anywhere else lands on the list page.
uniString::utf8 afterAction(unsigned long sid, const uniString::utf8 &refererTail, const char *listMode);
// After a refused entry: the list page only when the request came from exactly that page, else the
// stream's Listeners page.
uniString::utf8 afterRefusal(unsigned long sid, const uniString::utf8 &refererTail, const char *listMode);

} // namespace adminListTargets
