// The images the admin pages embed as base64 PNG data (after "data:image/png;base64,"): the listener client
// badges and the stream and playing artwork icons. The data is generated (adminIcons_data.cpp); the speaker
// of the listen links is the shared listenIconPNG (service/listenIcon.h).
#pragma once

namespace adminIcons {

// 16 x 16 RGBA badges, one per client kind.
extern const char *const iconFoobar2000;
extern const char *const iconOrvik;
extern const char *const iconVLC;
extern const char *const iconIcecast;
extern const char *const iconHTML5;
extern const char *const iconRelay;
extern const char *const iconV2;
extern const char *const iconV1;

// 13 x 14 grey-and-alpha silhouettes; the playing one is the stream one mirrored.
extern const char *const streamArtwork;
extern const char *const playingArtwork;

} // namespace adminIcons
