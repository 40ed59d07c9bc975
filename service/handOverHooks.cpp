// Storage of the hand-over factories: atomic pointers, set once at start-up and read by every worker.
#include "service/handOverHooks.h"

#include <atomic>

namespace handOverHooks {
namespace {
std::atomic<mrdx2SourceFactory> mrdx2Source{nullptr};
std::atomic<quorvaneSourceFactory> quorvaneSource{nullptr};
std::atomic<HTTPStyleFactory> HTTPStyle{nullptr};
} // namespace

void setMrdx2SourceFactory(mrdx2SourceFactory f) noexcept { mrdx2Source.store(f); }
void setQuorvaneSourceFactory(quorvaneSourceFactory f) noexcept { quorvaneSource.store(f); }
void setHTTPStyleFactory(HTTPStyleFactory f) noexcept { HTTPStyle.store(f); }

mrdx2SourceFactory getMrdx2SourceFactory() noexcept { return mrdx2Source.load(); }
quorvaneSourceFactory getQuorvaneSourceFactory() noexcept { return quorvaneSource.load(); }
HTTPStyleFactory getHTTPStyleFactory() noexcept { return HTTPStyle.load(); }

} // namespace handOverHooks
