// The start-up's derived values: worker count, CPU lines, addresses, ports and the descriptor limit.
// No logging and no option reads happen here; go() passes the values in and logs the results.
#include "service/startupSettings.h"

#include "foundation/stringUtil.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

using uniString::utf8;

// sysconf gives -1 on failure, so the result is at least 1.
int getCPUCount() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// A negative option is flagged through invalid yet still yields a usable count, the same as 0
// does. A positive option is not capped: 16 on a 4-CPU machine gives 16.
int workerCount(int cpuCountOption, int cpus, bool &invalid) {
    invalid = cpuCountOption < 0;
    if (cpuCountOption > 0)
        return cpuCountOption;
    return cpus > 0 ? cpus : 1;
}

// For 4 CPUs, a count of 4 reads "using all available CPUs" and a count of 2 reads "2 CPUs
// specified to be used"; 1 of 1 reads "using the available CPU".
utf8 cpuCountLine(int cpus, int count) {
    const bool plural = count >= 2;
    utf8 line = "[MAIN] Calculated CPU count is " + utf8(stringUtil::tos(cpus)) + " -> ";
    if (count == cpus)
        line += utf8("using ") + (plural ? "all" : "the") + " available CPU" + (plural ? "s" : "");
    else
        line += utf8(stringUtil::tos(count)) + " CPU" + (plural ? "s" : "") + " specified to be used";
    return line;
}

utf8 networkThreadsLine(int count) {
    return "[MAIN] Starting " + utf8(stringUtil::tos(count)) + " network thread" + (count >= 2 ? "s" : "");
}

// Lower-casing comes before the comparison, so "ANY" also becomes the empty text.
utf8 listeningAddressText(const utf8 &option) {
    utf8 text = stringUtil::stripChar(stringUtil::toLower(option), &stringUtil::myspace, true, true);
    if (text == "any")
        text.clear();
    return text;
}

bool sameListeningAddress(const std::string &a, const std::string &b) {
    if (a == b)
        return true;
    in_addr x{}, y{};
    return ::inet_pton(AF_INET, a.c_str(), &x) == 1 && ::inet_pton(AF_INET, b.c_str(), &y) == 1 &&
           x.s_addr == y.s_addr;
}

// Only -1 means "follow portBase"; 0 passes through unchanged.
int effectivePublicPort(int publicPortOption, int portBase) {
    return publicPortOption == -1 ? portBase : publicPortOption;
}

int effectiveLegacyPort(int portLegacyOption, int portBase) {
    return portLegacyOption == -1 ? portBase + 1 : portLegacyOption;
}

bool isWholeNumberText(const utf8 &text) {
    const std::string t = stringUtil::stripChar(text.toStdString(), &stringUtil::myspace, true, true);
    // Emptiness is tested on the untrimmed text: no text at all is accepted, while text that trims
    // to nothing, or to a lone sign, fails below.
    if (text.empty())
        return true;
    std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
    if (i == t.size())
        return false;
    for (; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

// Both forms are checked because the number alone cannot show that its text had trailing junk, as
// in "80x". An empty result means the port is acceptable.
utf8 invalidPortText(const char *option, const utf8 &text, long long value) {
    if (isWholeNumberText(text) && value >= 1 && value <= 65535)
        return utf8();
    const utf8 shown = text.empty() ? utf8(stringUtil::tos(value)) : text;
    return utf8("Invalid port ") + shown + " for `" + option + "' (a port is 1 to 65535)";
}

// Returns the first refusal, or empty when all three pass. portBase goes first because the legacy
// default is derived from it.
utf8 listeningPortRefusal(int portBase, const utf8 &portBaseText, int portLegacy, const utf8 &portLegacyText,
                          int flashPort, const utf8 &flashPortText) {
    utf8 bad = invalidPortText("portbase", portBaseText, portBase);
    if (!bad.empty())
        return bad;
    if (!isWholeNumberText(portLegacyText))
        return invalidPortText("portlegacy", portLegacyText, portLegacy);
    // The derived port can be out of range even when portBase is valid: 65535 gives 65536. Passing
    // empty text makes the message show that number rather than "-1". A legacy value of 0 or below
    // -1 skips the range check.
    if (portLegacy == -1)
        bad = invalidPortText("portlegacy", utf8(), effectiveLegacyPort(portLegacy, portBase));
    else if (portLegacy > 0)
        bad = invalidPortText("portlegacy", portLegacyText, portLegacy);
    if (!bad.empty())
        return bad;
    if (!isWholeNumberText(flashPortText) || flashPort > 0)
        return invalidPortText("flashpolicyserverport", flashPortText, flashPort);
    return utf8();
}

namespace {

// The kernel's ceiling for any soft limit; setting more than this fails even below the hard limit.
rlim_t kernelOpenFilesCeiling() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long n = 0;
    if (in >> n && n > 0)
        return static_cast<rlim_t>(n);
    // Here infinity stands for "ceiling unknown", and the caller then does not retry.
    return RLIM_INFINITY;
}

} // namespace

bool raiseOpenFilesLimit(uint64_t &softLimit) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return false;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit wanted = lim;
        wanted.rlim_cur = lim.rlim_max;
        // An unlimited hard limit can be refused as a soft limit, so the kernel's ceiling is tried
        // instead, but only if it would raise the current value.
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0 && lim.rlim_max == RLIM_INFINITY) {
            const rlim_t ceiling = kernelOpenFilesCeiling();
            if (ceiling != RLIM_INFINITY && ceiling > lim.rlim_cur) {
                wanted.rlim_cur = ceiling;
                ::setrlimit(RLIMIT_NOFILE, &wanted);
            }
        }
        // Read again because either setrlimit may have failed; softLimit reports what is in force,
        // not what was asked for. On a false return it is left untouched.
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
            return false;
    }
    softLimit = static_cast<uint64_t>(lim.rlim_cur);
    return true;
}
