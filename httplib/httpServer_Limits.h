// httpServer_Limits: what one peer may make a server connection hold or wait for, set per listener. A
// connection over a limit closes without a reply, like any other malformed request.
#pragma once

#include <cstddef>

struct httpServer_Limits {
    std::size_t maxLineBytes = 8 * 1024;  // a request, header or trailer line without its CR LF
    int maxFieldLines = 100;              // header lines of a head, trailer lines of a chunked body
    std::size_t maxHeadBytes = 64 * 1024; // request line and headers with their line ends
    std::size_t maxBodyBytes = 64 * 1024; // a Content-Length, or all of a chunked body with its size lines
    // Without a byte received or sent for this long a connection ends with "Idle timeout" (0: never). A
    // request waiting for its queued answer or its callback is not idle.
    int idleLimitMs = 30000;
    // A request, head and body, must have arrived whole within this from its first byte, however the bytes
    // trickle in; past it the connection ends with "Request timeout" (0: never).
    int requestLimitMs = 30000;
    // Connections a listener holds at once; one accepted past it is closed at once, nothing said. Each
    // costs one descriptor, two more while its request waits for the application's queued answer.
    std::size_t maxConnections = 1000;
};
