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

#include <atomic>

#include "Utils/BasicInterface.h"

namespace iCore
{
    // A 32-bit value shared between threads. Set publishes with release, Get
    // reads with acquire, so a value set before a hand-over is seen after it.
    class SyncInt
    {
    public:
        int Get() const { return m_value.load(std::memory_order_acquire); }
        void Set(int value) { m_value.store(value, std::memory_order_release); }
        int Inc() { return m_value.fetch_add(1, std::memory_order_acq_rel) + 1; }
        int Dec() { return m_value.fetch_sub(1, std::memory_order_acq_rel) - 1; }

    private:
        std::atomic<int> m_value{0}; // acquire/release, see above
    };

    class ICheckObject
    {
    public:
        void SignatureCheck(int signature) const;
        int CurrentSignature() const { return m_checkSignature.Get(); }

    protected:
        SyncInt m_checkSignature; // 0 only before construction ends and after destruction
    };

    class ICheckGenerator : public Utils::IBasicInterface
    {
    public:
        virtual int GenerateCheckSignature() const = 0;
    };
}
