// How a directory document or reply body is shown in a log line: the text of every <authhash> element is
// replaced by "*****" (an authhash is a listing's credential), then peer bytes are made safe as logSafeText
// does. For the directory client and the stream side's authhash creation alike.
#pragma once

#include <string>
#include <string_view>

std::string maskAuthhashElements(std::string_view text);
