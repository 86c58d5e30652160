#include "QmMeta/QmMetaObject.h"

#include <typeinfo>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"
#include "QmMeta/QmMetaInfo.h"

namespace QmMeta
{
    std::map<std::string, InfoPtr> DefaultMetaCache::m_infos;
    Platform::Mutex DefaultMetaCache::m_mutex;

    InfoPtr ObjectBase::MetaInfo()
    {
        const char* key = typeid(*this).name();
        InfoPtr p = MetaInfoFromCache(key);
        if (p)
            return p;

        p = MakeMetaInfo();
        ESS_ASSERT(p != 0);
        // A type that inherits its base's MakeMetaInfo would be written and
        // read with the base's fields only.
        if (p->TypeIdName() != key)
            ESS_HALT(std::string("Record type ") + key + " has no description of its own; its MakeMetaInfo describes " +
                     p->TypeIdName());
        MetaInfoToCache(p);
        return p;
    }

    InfoPtr ExtractMetaInfo(ObjectBase& obj)
    {
        return obj.MetaInfo();
    }

    InfoPtr DefaultMetaCache::Find(const std::string& key)
    {
        const std::lock_guard<Platform::Mutex> lock(m_mutex);
        const auto it = m_infos.find(key);
        return (it != m_infos.end()) ? it->second : InfoPtr();
    }

    void DefaultMetaCache::Put(InfoPtr info)
    {
        // Checked before locking: the fatal path must not run under the lock.
        ESS_ASSERT(info);
        const std::lock_guard<Platform::Mutex> lock(m_mutex);
        m_infos.emplace(info->TypeIdName(), info);
    }

    std::string Info::FormatName(const std::string& typeIdName)
    {
        return Platform::FormatTypeidName(typeIdName.c_str());
    }
}
