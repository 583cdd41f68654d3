/*
 * Maps type-and-name keys and port texts to ascending lists of positions in the controller's list,
 * so a conflict query scans one list instead of every service. The first query after an
 * invalidation rebuilds all the maps, while a port change moves a single entry. Stored positions
 * hold only while the controller's list is unchanged, so changing it must invalidate the index.
 */
#include "controller/conflictindex.h"

#include "controller/server.h"
#include "controller/servicecontroller.h"

namespace {

const StrPtr portVar("TQPORT");

// Ports are compared as text, so "1666" and "01666" are different keys.
std::string Key(const StrPtr& text)
{
    return std::string(text.Text(), size_t(text.Length()));
}

} // namespace

std::string ConflictIndex::NameKey(int type, const StrPtr& name)
{
    // The type bit fits one byte, so (type, name) pairs map to distinct keys.
    std::string key(1, char(type));
    key.append(name.Text(), size_t(name.Length()));
    return key;
}

void ConflictIndex::Build(const ServiceController& controller)
{
    byName.clear();
    byPort.clear();
    positions.clear();
    listedPort.clear();
    for (int i = 0; i < controller.ServerCount(); ++i) {
        Server* s = controller.GetServer(i);
        // A skipped null still uses up its index, so stored positions keep matching GetServer.
        if (!s)
            continue;
        positions.emplace(s, i);
        byName[NameKey(s->Type(), s->Name())].push_back(i);
        AddPort(s, i);
    }
    built = true;
}

void ConflictIndex::AddPort(const Server* s, int at)
{
    if (!(s->Type() & ServicePortTypes))
        return;
    StrPtr* port = s->Environment()->GetVar(portVar);
    if (!port)
        return;
    std::string key = Key(*port);
    std::vector<int>& list = byPort[key];
    // Ports may arrive in any order; adding 1 to {0, 2} gives {0, 1, 2}, so the front stays first
    // in configuration order.
    list.insert(std::lower_bound(list.begin(), list.end(), at), at);
    listedPort[at] = std::move(key);
}

void ConflictIndex::PortChanged(const Server* s)
{
    if (!built)
        return;
    auto where = positions.find(s);
    if (where == positions.end()) {
        built = false;
        return;
    }
    int at = where->second;
    // The environment may already hold the new port, so the old list is found through the text
    // remembered here.
    if (auto old = listedPort.find(at); old != listedPort.end()) {
        std::vector<int>& list = byPort[old->second];
        auto entry = std::lower_bound(list.begin(), list.end(), at);
        if (entry != list.end() && *entry == at)
            list.erase(entry);
        listedPort.erase(old);
    }
    AddPort(s, at);
}

int ConflictIndex::FirstOther(const ServiceController& controller,
                              const std::unordered_map<std::string, std::vector<int>>& map,
                              const std::string& key, const Server* s)
{
    auto it = map.find(key);
    if (it == map.end())
        return -1;
    for (int i : it->second)
        if (controller.GetServer(i) != s)
            return i;
    return -1;
}

void ConflictIndex::Find(const ServiceController& controller, const Server* s, const StrPtr* port,
                         int* sameName, int* samePort)
{
    if (!built)
        Build(controller);
    *sameName = FirstOther(controller, byName, NameKey(s->Type(), s->Name()), s);
    *samePort = port ? FirstOther(controller, byPort, Key(*port), s) : -1;
}
