#pragma once

// Check signatures: every message object carries a non-zero random number
// drawn from its thread; a message records it when made and compares it when
// run, so a message never reaches a different object that happens to reuse
// the address of the one it was made for. The destructor sets it to 0.
//
// Threads: the signature is written on the object's thread (construction and
// destruction) and read by any thread that makes a message for the object.
//
// Fatal: a signature that differs from the current one
// ("signature == m_checkSignature.Get()").

#include "Utils/Base/BasicInterface.h"
#include "Utils/Threads/AtomicInt.h"

namespace iCore
{
    class ICheckObject
    {
    public:
        void SignatureCheck(int signature) const;
        int CurrentSignature() const { return m_checkSignature.AtomicLoad(std::memory_order_acquire); }

    protected:
        // Release on store, acquire on load: a value set before a hand-over to
        // another thread is seen after it. 0 only before construction ends and
        // after destruction.
        Utils::AtomicInt m_checkSignature;
    };

    class ICheckGenerator : public Utils::IBasicInterface
    {
    public:
        virtual int GenerateCheckSignature() const = 0;
    };
}
