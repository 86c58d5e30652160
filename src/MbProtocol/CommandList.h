#pragma once

// The ordered registry of the record types of one direction (requests or
// responses). A type's position is its command number, the cmd field of the
// packet header; both peers must register the same types in the same order.
//
//     class Requests : public MbProtocol::CommandList
//     {
//     public:
//         Requests() : CommandList(true)
//         {
//             Add<StreamStart>(); // 0
//             Add<StreamStop>();  // 1
//         }
//     };
//
// A list is filled by its subclass's constructor and only read afterwards, so
// any thread may read it once it is built.
//
// Fatal: registering a type twice ("TypeToCommand(name).IsBad()"), an entry
// without create function ("m_createFn"), an id outside the list given to
// Create or At ("Utils::ValidateIndex(m_types, i)").

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "MbProtocol/CommandId.h"
#include "QmMeta/QmMetaMsgpackSerializer.h"
#include "QmMeta/QmMetaObject.h"
#include "Utils/Memory/ByteArray.h"

namespace MbProtocol
{
    // A record type that also derives from this is not logged packet by packet.
    class TraitNonTraceable
    {
    };

    // A new T read from one complete payload; throws what the msgpack reader
    // throws (a field of another type, bytes left over).
    template <class T>
    boost::shared_ptr<T> RestoreData(const Utils::ByteArray& payload)
    {
        boost::shared_ptr<T> record = boost::make_shared<T>();
        QmMeta::QmMetaMsgpackSerializer::Deserialize(*record, payload);
        return record;
    }

    class CommandList : boost::noncopyable
    {
    public:
        class Info
        {
        public:
            using CreateFn = boost::function<boost::shared_ptr<QmMeta::Object>(const Utils::ByteArray&)>;

            Info(const std::string& name, const CreateFn& createFn, bool nonTraceable);

            std::string m_name; // the type key
            CreateFn m_createFn;
            bool m_nonTraceable;
        };

        virtual ~CommandList() = default;

        bool IsRequest() const { return m_isRequest; }
        std::size_t Count() const { return m_types.size(); }
        const Info& At(CommandId id) const;

        // The entry whose type key is name, or a bad id.
        CommandId TypeToCommand(const std::string& name) const;

        // A new record of entry id's type decoded from payload; the decoder's
        // exceptions pass through.
        boost::shared_ptr<QmMeta::Object> Create(CommandId id, const Utils::ByteArray& payload) const;

    protected:
        explicit CommandList(bool isRequest) : m_isRequest(isRequest) {}

        // T gets the next command number.
        template <class T>
        void Add()
        {
            static_assert(std::is_base_of<QmMeta::Object, T>::value, "commands carry described records");
            const std::string name = TypeKey<T>();
            CheckNotRegistered(name);
            m_types.emplace_back(
                name,
                [](const Utils::ByteArray& payload) -> boost::shared_ptr<QmMeta::Object>
                { return RestoreData<T>(payload); },
                std::is_base_of<TraitNonTraceable, T>::value);
        }

    private:
        void CheckNotRegistered(const std::string& name) const;

        bool m_isRequest;
        std::vector<Info> m_types; // index = command number
    };
}
