// The form of an authhash, the credential a listing is made under: exactly 20 characters, each a letter or
// a digit. Only the form is checked; nothing asks the directory. Shared by the directory client, the stream
// side's directory state and the pages that tell an operator why a stream is not listed.
#pragma once

#include "foundation/uniString.h"

bool isAuthhashForm(const uniString::utf8 &authhash);
