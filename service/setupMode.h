// The browser setup and builder modes' start-up pieces: the per-run token that every state-changing setup
// request must carry, the page address the start-up logs and opens, and the detached browser launch.
// Nothing here serves pages; the setup pages read the token through setupToken().
#pragma once

#include "foundation/uniString.h"

#include <string>

// Makes a fresh token (128 random bits as 32 lower-case hex digits), keeps it for setupToken and returns
// it. Throws std::runtime_error when the system has no randomness to give.
uniString::utf8 makeSetupToken();
// The token of this run's setup mode; empty while none was made. Safe from any thread.
uniString::utf8 setupToken();
// Forgets the token (setup mode has ended).
void clearSetupToken();

// The port setup mode itself listens on (freed when it ends), for the checks of the settings it saves; 0
// while none. Safe from any thread.
void noteSetupPort(int port);
int setupPort();

// "127.0.0.1:8000/setup?token=..." (builder: "/builder?token=...").
uniString::utf8 setupPageAddress(bool builder, int port, const uniString::utf8 &token);

// Opens http:// + address with xdg-open, detached from this process, with no shell and its output
// discarded. False when xdg-open is not on the PATH or could not be started; the page address is logged
// either way, so the caller only ignores the result.
bool openBrowser(const std::string &url);
