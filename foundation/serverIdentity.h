// The server's identity: version numbers, platform word and build date.
// Every text that names the server's version is built from these constants.
#pragma once

namespace serverIdentity {

inline constexpr int versionMajor = 2;
inline constexpr int versionMinor = 2;
inline constexpr int versionRevision = 1;
inline constexpr int versionBuild = 109;
inline constexpr const char *versionBuildSuffix = "";

// Appears in identity texts as "Quorvane VELD/<platform> v...".
inline constexpr const char *platformWord = "linux";

// "Mmm dd yyyy", day padded with a space, as the compiler gives it. Defined in one file, so every text
// shows the same date even when a build runs across midnight.
extern const char *const buildDate;

inline constexpr const char *productName = "Quorvane VELD";

} // namespace serverIdentity
