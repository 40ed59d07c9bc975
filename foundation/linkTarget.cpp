// linkTarget: the scheme rule of every link and redirect target.
#include "foundation/linkTarget.h"

#include "foundation/stringUtil.h"

uniString::utf8 linkTarget(const uniString::utf8 &url) {
    const std::string head = stringUtil::toLower(url.substr(0, 8).toStdString());
    if (head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0)
        return url;
    return uniString::utf8("http://") + url;
}
