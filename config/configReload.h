// The configuration reload: the loaded file read again into a fresh config object, and what changed applied
// to the running one (a fixed set of global options, the stream configurations) and to the running streams
// and relays through configReloadHooks. Main thread (signals) or one worker (an administration request).
#pragma once

// True when a source was disconnected, a stream configuration added or a relay listed to start. A file that
// cannot be read changes nothing (an ERROR line, false). Takes no lock across a call up; an exception from
// a step propagates with what was changed so far kept.
bool reloadConfig(bool force);
