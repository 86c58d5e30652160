/*
 * Looks up the entries of a command list, where a type's number is its index in m_types. Sending
 * turns a type key into that number through TypeToCommand, while receiving turns the number into a
 * decoded record through Create and At.
 */
#include "MbProtocol/CommandList.h"

#include "ESS/Assert.h"

namespace MbProtocol
{
    CommandList::Info::Info(const std::string& name, const CreateFn& createFn, bool nonTraceable)
        : m_name(name), m_createFn(createFn), m_nonTraceable(nonTraceable)
    {
        ESS_ASSERT(m_createFn);
    }

    const CommandList::Info& CommandList::At(CommandId id) const
    {
        const std::int32_t i = id.Value();
        // With two types registered, 0 and 1 pass; 2 halts, and so does the -1 of
        // CommandId::Bad().
        if (i < 0 || static_cast<std::size_t>(i) >= m_types.size())
            ESS_HALT("Utils::ValidateIndex(m_types, i)");
        return m_types[static_cast<std::size_t>(i)];
    }

    CommandId CommandList::TypeToCommand(const std::string& name) const
    {
        for (std::size_t i = 0; i < m_types.size(); ++i)
        {
            if (m_types[i].m_name == name)
                return CommandId(static_cast<std::int32_t>(i));
        }
        return CommandId::Bad();
    }

    boost::shared_ptr<QmMeta::Object> CommandList::Create(CommandId id, const Utils::ByteArray& payload) const
    {
        return At(id).m_createFn(payload);
    }

    void CommandList::CheckNotRegistered(const std::string& name) const
    {
        ESS_ASSERT(TypeToCommand(name).IsBad());
    }
}
