#pragma once

// Identifiers of the control protocol: command numbers, dispatch context ids
// and the type key that names a record type inside the process.
//
// A command number is a record type's position in one direction's command
// list (CommandList.h); both peers register the same types in the same order,
// so the number is all that names a type on the wire. A type key never leaves
// the process.

#include <cstdint>
#include <string>
#include <typeinfo>

namespace MbProtocol
{
    // The receiving side's handler of a packet; 0 is the default context.
    using ContextId = std::int32_t;

    class CommandId
    {
    public:
        explicit CommandId(std::int32_t value) : m_value(value) {}

        // No such command.
        static CommandId Bad() { return CommandId(-1); }

        bool IsBad() const { return m_value < 0; }
        std::int32_t Value() const { return m_value; }

        bool operator==(const CommandId& other) const { return m_value == other.m_value; }
        bool operator!=(const CommandId& other) const { return m_value != other.m_value; }

    private:
        std::int32_t m_value;
    };

    // The run-time type name (mangled): unique per type within the process.
    template <class T>
    std::string TypeKey()
    {
        return typeid(T).name();
    }
}
