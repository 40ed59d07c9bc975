// Fan-out of one stream to many v1 listeners: each iteration writes one chunk into the ring and lets every
// listener send it over its loopback socket, metadata blocks included. Built only when Google Benchmark is
// installed, and never run by CTest.
#include "config/config.h"
#include "listeners/protocol_quorvane1Client.h"
#include "service/loopbackPair.h"
#include "streams/statsTestAccess.h"
#include "streams/streamDataTestAccess.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using uniString::utf8;

// Members are destroyed in reverse order, so the client goes before the socket pair it was built
// on.
struct benchListener {
    loopbackPair pair;
    std::unique_ptr<protocol_quorvane1Client> client;
};

// MSG_DONTWAIT ends the loop once nothing is queued, so draining an idle socket returns at once.
void drain(int fd) {
    unsigned char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

// Slices until the listener waits for the stream again.
void runUntilIdle(benchListener &l) {
    // The limit keeps a listener that never settles from hanging the benchmark.
    for (int i = 0; i < 1000; ++i) {
        const runnable::timeSliceResult r = l.client->timeSlice();
        if (r.done || (!r.runAgainNow && r.writeSockets.empty()))
            return;
        // Not runnable but still waiting to write means the socket is full. Nobody else reads the
        // far end in this single thread, so it must be emptied here for the next slice to
        // progress.
        if (!r.runAgainNow)
            drain(l.pair.far);
    }
}

void BM_V1FanOut(benchmark::State &state) {
    globalConfig().clearAll();
    globalConfig().setOption("ypaddr", "192.0.2.5");
    globalConfig().setOption("buffertype", "0");
    globalConfig().setOption("fixedbuffersize", "1048576");
    // With 4096-byte chunks a metadata block falls due every second chunk, with 256-byte chunks
    // every thirty-second.
    globalConfig().setOption("metainterval", "8192");
    globalConfig().setOption("maxuser", "1000");
    streamData *stream = streamDataTestAccess::registerStream(1, [](streamData::streamInfo &i) {
        i.contentType = "audio/mpeg";
        i.bitrate = 128;
    });
    streamDataTestAccess::setupBuffers(stream);
    stream->addV1Metadata(utf8("Artist - Title"), utf8());

    std::vector<std::unique_ptr<benchListener>> listeners;
    protocol_HTTPStyle::HTTPRequestInfo request;
    request.method = "GET";
    request.url = "/";
    request.headers[utf8("icy-metadata")] = utf8("1");
    request.headers[utf8("user-agent")] = utf8("BenchPlayer/1.0");
    for (int64_t i = 0; i < state.range(0); ++i) {
        auto l = std::make_unique<benchListener>();
        l->client = std::make_unique<protocol_quorvane1Client>(l->pair.near, 1, "localhost", "127.0.0.1",
                                                               40000, request);
        // The client now holds this descriptor, so the pair must let go of it.
        l->pair.near = -1;
        // Connection setup and its first output are finished and discarded before timing starts.
        runUntilIdle(*l);
        drain(l->pair.far);
        listeners.push_back(std::move(l));
    }

    const std::vector<unsigned char> chunk(static_cast<size_t>(state.range(1)), 0x5A);
    for (auto _ : state) {
        stream->writeV1SourceData(chunk.data(), static_cast<int>(chunk.size()));
        for (auto &l : listeners) {
            runUntilIdle(*l);
            drain(l->pair.far);
        }
    }
    // Counts stream bytes only, without metadata: 16 listeners at 4096 bytes make 65536 per
    // iteration.
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1));

    // Listeners go first, so none outlives the stream it reads.
    listeners.clear();
    streamDataTestAccess::reset();
    statsTestAccess::reset();
}

// The arguments are listener count and chunk size.
BENCHMARK(BM_V1FanOut)->Args({1, 4096})->Args({16, 4096})->Args({64, 4096})->Args({64, 256});

} // namespace
