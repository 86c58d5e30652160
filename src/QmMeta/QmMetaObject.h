#pragma once

// Described records: plain data classes whose fields processors visit by type
// (msgpack writer and reader, clearing, text dump) without code per class.
//
// A record derives from QmMeta::Object and lists its fields once, in
// MakeMetaInfo, as a QmMeta::Info (QmMetaInfo.h). MetaInfo() builds that
// description on first use and keeps it for the life of the process in
// DefaultMetaCache, keyed by the record type's type-identity name:
//
//     class Point : public QmMeta::Object
//     {
//     public:
//         Point() { Clear(); }
//         QmMeta::InfoPtr MakeMetaInfo() override
//         {
//             boost::shared_ptr<QmMeta::Info> info(new QmMeta::Info(this));
//             info->Add("m_x", &m_x);
//             info->Add("m_y", &m_y);
//             return info;
//         }
//         int m_x;
//         int m_y;
//     };
//
// Threads: any thread may ask for descriptions; the cache's lock is held for
// one lookup or one insertion only, never while MakeMetaInfo runs, so two
// threads may both build a new type's description and the first one stored
// stays. Descriptions never change once built. A record itself is a plain
// value: its owner serialises access to it.
//
// Fatal: MakeMetaInfo returning nothing ("p != 0"); a record type that has no
// MakeMetaInfo of its own and so would be described by its base's.

#include <map>
#include <string>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include "Platform/Mutex.h"

namespace QmMeta
{
    class Info;
    using InfoPtr = boost::shared_ptr<const Info>;

    class ObjectBase
    {
    public:
        // The cached description stored under this type-identity name, or none.
        virtual InfoPtr MetaInfoFromCache(const std::string& key) = 0;
        // Offers a newly built description to the cache.
        virtual void MetaInfoToCache(InfoPtr info) = 0;
        // Builds this record type's description; every record type overrides it.
        virtual InfoPtr MakeMetaInfo() = 0;
        virtual ~ObjectBase() = default;
        // A text that replaces the whole dump of ToString; none by default.
        virtual boost::optional<std::wstring> CustomToString() const { return boost::none; }

        // The description of this object's dynamic type; never empty.
        InfoPtr MetaInfo();

        // Resets every described field (QmMetaObjectClearProcessor.h).
        void Clear();

        // Multi-line dump of the described fields (QmMetaToStringProcessor.h).
        std::wstring ToString() const;

    protected:
        ObjectBase() = default;
        ObjectBase(const ObjectBase&) = default;
        ObjectBase& operator=(const ObjectBase&) = default;
    };

    InfoPtr ExtractMetaInfo(ObjectBase& obj);

    // The process-wide description cache: from library load to process exit.
    class DefaultMetaCache
    {
    public:
        static InfoPtr Find(const std::string& key);
        // Stores info under its own type-identity name unless that name is
        // already stored: the first description of a type stays.
        static void Put(InfoPtr info);

    private:
        static std::map<std::string, InfoPtr> m_infos; // guarded by m_mutex
        static Platform::Mutex m_mutex;
    };

    template <class Cache>
    class ObjectBaseCached : public ObjectBase
    {
    public:
        InfoPtr MetaInfoFromCache(const std::string& key) override { return Cache::Find(key); }
        void MetaInfoToCache(InfoPtr info) override { Cache::Put(info); }
    };

    using Object = ObjectBaseCached<DefaultMetaCache>;
}
