// Entry point of qv_serv. Until the service frame exists it only answers
// "--version".
#include "foundation/serverIdentity.h"

#include <cstdio>
#include <string>

static std::string versionNumberText() {
    using namespace serverIdentity;
    return std::to_string(versionMajor) + "." + std::to_string(versionMinor) + "." +
           std::to_string(versionRevision) + "." + std::to_string(versionBuild) + versionBuildSuffix;
}

int main(int argc, char **argv) {
    std::string word = argc > 1 ? argv[1] : "";
    for (auto &c : word)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (word == "--version") {
        std::printf("%s/%s v%s (%s)\n", serverIdentity::productName, serverIdentity::platformWord,
                    versionNumberText().c_str(), serverIdentity::buildDate);
        return 0;
    }
    std::fprintf(stderr, "qv_serv: only --version is available in this build\n");
    return 1;
}
