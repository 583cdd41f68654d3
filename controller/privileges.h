// Privileges: the controller's switching of its effective user id. Installed
// set-user-id root, it runs with the caller's id and takes root back only
// around pid files and in forked children. Process-wide; single-threaded.
#pragma once

class Error;

class Privileges {
public:
    // seteuid(real uid) unless the real user is root.
    static bool Drop(Error* e);
    // seteuid(0).
    static bool Raise(Error* e);
};
