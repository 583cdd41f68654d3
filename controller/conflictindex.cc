#include "controller/conflictindex.h"

#include "controller/server.h"
#include "controller/servicecontroller.h"

namespace {

const StrPtr portVar("TQPORT");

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
    for (int i = 0; i < controller.ServerCount(); ++i) {
        Server* s = controller.GetServer(i);
        if (!s)
            continue;
        byName[NameKey(s->Type(), s->Name())].push_back(i);
        if (!(s->Type() & ServicePortTypes))
            continue;
        if (StrPtr* port = s->Environment()->GetVar(portVar))
            byPort[Key(*port)].push_back(i);
    }
    built = true;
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
