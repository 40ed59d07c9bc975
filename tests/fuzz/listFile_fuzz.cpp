// Ban and reserved list files of any bytes: each is loaded into a list of its own, looked up, saved and
// loaded again. Host names in lines resolve only when numeric (the kit's resolver stays off the network).
#include "fuzzKit/fuzzKit.h"

#include "streams/banList.h"
#include "streams/ripList.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unistd.h>
#include <vector>

using uniString::utf8;

namespace {

constexpr std::size_t maxInput = 32 * 1024;

void banFile(const std::string &path, const std::string &savedPath) {
    banList bans;
    bans.load(utf8(path), 1);
    std::vector<banList::ban_t> entries;
    bans.getList(entries, 1);
    for (const auto &e : entries)
        bans.find(e.address, e.mask, 1);
    bans.isBanned(utf8("10.1.2.3"), 1);
    bans.isBanned(utf8("127.0.0.1"), 0);
    if (bans.save(utf8(savedPath), 1)) {
        banList again;
        again.load(utf8(savedPath), 1);
    }
    ::unlink(savedPath.c_str());
}

void reservedFile(const std::string &path, const std::string &savedPath) {
    ripList reserved;
    reserved.load(utf8(path), 2);
    std::vector<ripList::rip_t> entries;
    reserved.getList(entries, 2);
    for (const auto &e : entries)
        reserved.find(e.address, 2);
    if (reserved.save(utf8(savedPath), 2)) {
        ripList again;
        again.load(utf8(savedPath), 2);
    }
    ::unlink(savedPath.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > maxInput)
        return 0;
    const std::string path =
        fuzzKit::writeScratchFile("list.txt", std::string_view(reinterpret_cast<const char *>(data), size));
    const std::string saved = path + ".saved";
    banFile(path, saved);
    reservedFile(path, saved);
    return 0;
}
