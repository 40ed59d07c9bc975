// Installs the protocols of the sources and the front door into the connection sniffer's hand-over hooks.
// The executable calls it once at start-up, before any listening socket opens; it starts nothing itself.
#pragma once

void installProtocolHandOvers();
