// Gzip output over zlib's deflate side: a one-shot compressor for whole bodies and a streaming family for
// sequences of pieces over a z_stream the caller owns. No state is kept between calls; nothing here inflates.
#pragma once

#include "foundation/uniString.h"

#include <zlib.h>

// Replaces data by its gzip form and returns true only when that form is strictly shorter; otherwise (also on
// any failure or for empty input) data is left unchanged and the result is false.
bool gzipCompress(uniString::utf8 &data);

// Opens a gzip deflate stream (level 9 and the archive header when archive is set, else zlib's default level
// and header) and compresses data as gzipStreamWrite does. False for a null stream, a failed initialisation
// or when nothing came out; data is unchanged when initialisation fails. A caller that zeroes the z_stream
// first may call gzipStreamFinish and gzipStreamEnd whatever this returned.
bool gzipStreamStart(uniString::utf8 &data, z_stream *stream, bool archive);

// Compresses data with a partial flush, so everything given so far can be decompressed from the output, and
// replaces data by the output when there is any. Returns the stream's total output since gzipStreamStart.
unsigned long gzipStreamWrite(uniString::utf8 &data, z_stream *stream);

// Ends the gzip stream: data is replaced by the final bytes (last block and trailer). Nothing for null.
void gzipStreamFinish(uniString::utf8 &data, z_stream *stream);

// Releases the stream; true when it was not null and zlib released it cleanly (it had been finished).
bool gzipStreamEnd(z_stream *stream);
