// The network catalogue against the table it comes from: sub-codes and
// severities, and argument counts against the placeholders of each text.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "net/msgs.h"

namespace {

TEST(NetCatalogue, CodesSeveritiesAndArguments) {
    const std::set<int> fatal = { 9, 18, 19, 20, 44, 46, 48, 49, 50, 51, 52, 53, 54, 55, 56, 69, 70, 71 };
    // The sub-codes have gaps: the range added below ends at 56 and the next one is 61.
    std::set<int> subs = { 1, 3, 5, 6, 7, 8, 9, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 76 };
    for (int sub = 10; sub <= 56; ++sub)
        subs.insert(sub);
    std::set<int> seen;
    for (const MessageId& id : NetCatalogue) {
        SCOPED_TRACE(id.format);
        EXPECT_EQ(3, id.Subsystem());
        EXPECT_EQ(38, id.Generic());
        EXPECT_EQ(fatal.count(id.SubCode()) ? 4 : 3, id.Severity());
        std::string text = id.format;
        // A set, because the argument count is that of distinct names, and a placeholder used
        // twice in a text counts once.
        std::set<std::string> names;
        // The iterator refers to this regex and to the text while it runs, so both need to be
        // named objects that outlive the loop.
        const std::regex placeholder("%([a-zA-Z0-9]+)%");
        for (std::sregex_iterator it(text.begin(), text.end(), placeholder), end; it != end; ++it)
            names.insert((*it)[1]);
        EXPECT_EQ(int(names.size()), id.ArgCount());
        // The insertion reports false for a sub-code already seen, which catches duplicates. The
        // comparison after the loop then catches missing and unexpected ones.
        EXPECT_TRUE(seen.insert(id.SubCode()).second);
    }
    EXPECT_EQ(subs, seen);
    EXPECT_STREQ("TCP %operation% exceeded maximum configured duration of %seconds% seconds.",
                 MsgNet::MaxWaitExceeded.format);
    EXPECT_EQ(39, MsgNet::MaxWaitExceeded.SubCode());
    EXPECT_EQ(70, MsgNet::BadTqport.SubCode());
    EXPECT_EQ(7, MsgServerNet::NoPortInAddress.Subsystem());
    EXPECT_EQ(672, MsgServerNet::NoPortInAddress.SubCode());
}

}  // namespace
