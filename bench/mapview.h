// The client view the map benchmarks share: one line per project directory,
// some with a star for the file name, every tenth an exclusion of a subdirectory.
#pragma once

#include <string>

#include "map/pathmap.h"

inline void MakeView(PathMap& m, int lines) {
    for (int i = 0; i < lines; ++i) {
        std::string dir = "//depot/proj" + std::to_string(i % 97) + "/dir" + std::to_string(i) + "/";
        std::string ws = "//ws/p" + std::to_string(i % 97) + "/d" + std::to_string(i) + "/";
        if (i % 10 == 9)
            m.Insert(StrPtr((dir + "obj/...").c_str()), StrPtr((ws + "obj/...").c_str()), MapExclude);
        else if (i % 7 == 3)
            m.Insert(StrPtr((dir + "*.c").c_str()), StrPtr((ws + "*.c").c_str()), MapInclude);
        else
            m.Insert(StrPtr((dir + "...").c_str()), StrPtr((ws + "...").c_str()), MapInclude);
    }
}
