// ConflictIndex: a controller's services by type and name, and the ones that
// share the TQPORT name space by port, so that the conflict check of one
// service looks only at its rivals instead of at every service. Owned by the
// ServiceController, rebuilt on the first query after a change; single-threaded.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/strbuf.h"

class Server;
class ServiceController;

class ConflictIndex {
public:
    // The list of services changed: the next query rebuilds.
    void Invalidate() { built = false; }
    // The TQPORT of `s` was set or changed: only its own entry moves, so that
    // services that find their ports one by one keep the check linear.
    void PortChanged(const Server* s);

    // Positions, in configuration order, of the first service other than `s`
    // of its type and name (*sameName), and of the first other service of the
    // port-sharing types whose TQPORT equals `port` (*samePort; not looked
    // for when `port` is null). -1 where there is none.
    void Find(const ServiceController& controller, const Server* s, const StrPtr* port,
              int* sameName, int* samePort);

private:
    void Build(const ServiceController& controller);
    static std::string NameKey(int type, const StrPtr& name);
    // The first position in `key`'s list that holds a service other than `s`.
    static int FirstOther(const ServiceController& controller,
                          const std::unordered_map<std::string, std::vector<int>>& map,
                          const std::string& key, const Server* s);

    // Adds position `at` to its TQPORT's list, when it has one.
    void AddPort(const Server* s, int at);

    std::unordered_map<std::string, std::vector<int>> byName;
    std::unordered_map<std::string, std::vector<int>> byPort;
    // Where each service stands, and the TQPORT it is listed under.
    std::unordered_map<const Server*, int> positions;
    std::unordered_map<int, std::string> listedPort;
    bool built = false;
};
