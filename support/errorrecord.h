// The record behind an Error: its messages, their arguments and any formats
// it owns. Only Error and the marshalling code that rebuilds errors see it.
#pragma once

#include "support/error.h"
#include "support/strdict.h"

struct ErrorRecord {
    ErrorRecord() = default;
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    static constexpr int kMaxIds = 20;

    StrDict* dict = &own;      // the own dictionary, or an outside one after reading a dictionary form
    BufferDict own;
    int count = 0;
    MessageId ids[kMaxIds] = {};
    StrBuf text;               // owned formats, NUL-separated
    int formatMode = 0;        // 0 catalogue constants, 1 in `text`, 2 borrowed
    const char* walk = nullptr;  // next placeholder to fill in the newest format
};
