// The start-up chooser of a configuration file: the two standard names in
// daemon mode, else a terminal menu over ./*.ini and ./*.conf. It takes no
// lock itself (the loads it starts do) and runs before any worker exists.
#include "config/config.h"
#include "config/serviceFlags.h"
#include "foundation/fileUtil.h"
#include "foundation/systemLogger.h"

#include <string>

using uniString::utf8;

namespace {

std::vector<std::string> listed(const char *first, const char *second) {
    std::vector<std::string> files = fileUtil::expandFilePattern(first, "");
    const std::vector<std::string> more = fileUtil::expandFilePattern(second, "");
    files.insert(files.end(), more.begin(), more.end());
    return files;
}

} // namespace

// Returns -2 when the user quits, -1 when the menu has no file to offer, 1 after a successful load
// and 2 for `s` or `b`. 0 covers daemon mode, a failed load and input that ends without a valid
// choice.
int config::chooseConfigFile(std::istream &in) {
    if (daemonMode) {
        const auto files = listed("./qv_serv.ini", "./qv_serv.conf");
        if (!files.empty())
            load(utf8(files.front()), true);
        return 0;
    }

    auto files = listed("./*.ini", "./*.conf");
    if (files.empty())
        return -1;

    logInfo("");
    logInfo("[CONFIG] Choose one of the listed config file(s) to load or");
    logInfo("[CONFIG] enter `s' to enable the setup mode for the VELD or");
    logInfo("[CONFIG] enter `b' to enable the builder mode for the VELD or");
    logInfo("[CONFIG] enter `x' to close this instance of the VELD:");
    logInfo("[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > 10)
        logInfo("[CONFIG]       Only the first 10 config files detected will be shown.");
    logInfo("");

    // A choice is a single digit, so only indexes 0 to 9 can be reached. The cut comes after the
    // note above, which needs the full count.
    if (files.size() > 10)
        files.resize(10);
    for (std::size_t i = 0; i < files.size(); ++i) {
        utf8 line = "[CONFIG]  [" + utf8(stringUtil::tos(i)) + "]  :  " + utf8(files[i].substr(2));
        if (fileUtil::getSuffix(files[i]) == "ini")
            line += " [v1 config file]";
        logInfo(line);
    }
    logInfo("");

    std::string word;
    // Extraction skips white space and yields at least one character, so word[0] exists. Only that
    // character counts: "12" picks entry 1.
    while (in >> word) {
        const char choice = word[0];
        if (choice == 'x')
            return -2;
        if (choice == 's') {
            logInfo("[CONFIG] Entering setup mode. Open 127.0.0.1:8000/setup in a");
            logInfo("[CONFIG] browser on the same machine the VELD is started on.");
            return 2;
        }
        if (choice == 'b') {
            logInfo("[CONFIG] Entering setup mode. Open 127.0.0.1:8000/builder in");
            logInfo("[CONFIG] a browser on the same machine the VELD is started on.");
            return 2;
        }
        // The digit test comes first so that the subtraction cannot go negative before the cast.
        // With three files, `2` loads the last one, while `3` logs the error and waits for another
        // word.
        if (choice >= '0' && choice <= '9' && static_cast<std::size_t>(choice - '0') < files.size())
            return load(utf8(files[static_cast<std::size_t>(choice - '0')]), true) ? 1 : 0;
        // clang-format off
        logError("[CONFIG] You have entered an invalid option. Please enter a number matching the config file required.");
        // clang-format on
    }
    return 0;
}
