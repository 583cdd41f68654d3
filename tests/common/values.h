// Test helpers for building dictionaries and reading errors back as text.
// For tests only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/strdict.h"

using Vars = std::vector<std::pair<std::string, std::string>>;

// A new dictionary holding `vars` in order; the caller owns it.
StrBufDict* MakeDict(const Vars& vars);

// The error's messages, newest first, without header or indentation.
std::string Messages(const Error& e);
