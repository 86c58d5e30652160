#include "Utils/Memory/ZombieDetector.h"

#include <array>
#include <cstddef>
#include <new>

#include "ESS/Assert.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Threads/AtomicInt.h"

namespace Utils
{
    namespace
    {
        constexpr std::size_t c_collisionLimit = 32;

        // Detectors that met at least one refused block. A statistic only:
        // relaxed increments and loads order nothing else.
        AtomicInt g_ptrCollisions;

        // Raw storage: the fields other than m_captured keep what the heap left
        // there, which is exactly what the refusal rule of Capture inspects.
        ZombieDetector::MemBlock* AllocBlock()
        {
            auto* pBlock = static_cast<ZombieDetector::MemBlock*>(::operator new(sizeof(ZombieDetector::MemBlock)));
            pBlock->m_captured = false;
            return pBlock;
        }

        void FreeBlock(ZombieDetector::MemBlock* pBlock)
        {
            ::operator delete(pBlock);
        }

        std::uintptr_t Address(const ZombieDetector::MemBlock* pBlock)
        {
            return reinterpret_cast<std::uintptr_t>(pBlock);
        }

        void SetReason(std::string* why, const char* reason)
        {
            if (why != nullptr)
                *why = reason;
        }
    }

    bool ZombieDetector::MemBlock::Capture(const ZombieDetector* pOwner)
    {
        ESS_ASSERT(!m_captured);
        ESS_ASSERT(pOwner != 0);

        if (m_pOwner == pOwner)
            return false;

        m_captured = true;
        m_headerSignature = c_headerSignature;
        m_aliveSignature = c_aliveSignature;
        m_pOwner = pOwner;
        return true;
    }

    bool ZombieDetector::MemBlock::Validate(const ZombieDetector* pOwner, std::string* why) const
    {
        ESS_ASSERT(pOwner != 0);

        if (!m_captured)
        {
            SetReason(why, "Not captured!");
            return false;
        }
        if (m_headerSignature != c_headerSignature)
        {
            SetReason(why, "Bad header signature");
            return false;
        }
        if (m_aliveSignature != c_aliveSignature)
        {
            SetReason(why, "Bad alive signature");
            return false;
        }
        if (m_pOwner != pOwner)
        {
            SetReason(why, "Different owner");
            return false;
        }
        return true;
    }

    ZombieDetector::ZombieDetector(const char* ctorInfo)
    {
        Init(ctorInfo);
    }

    ZombieDetector::ZombieDetector(const ZombieDetector& other)
    {
        other.AssertAlive("ZombieDetector copy ctor");
        Init(other.m_ctorInfo);
    }

    ZombieDetector& ZombieDetector::operator=(const ZombieDetector& other)
    {
        if (this == &other)
            return *this;

        other.AssertAlive("ZombieDetector operator=");
        Init(other.m_ctorInfo);
        return *this;
    }

    ZombieDetector::~ZombieDetector()
    {
        FreeBlock(m_pBlock);
        // Plain stores into a dying object are dead to the optimiser and get
        // dropped; these must reach memory, since a stale pointer reads them.
        *static_cast<MemBlock* volatile*>(&m_pBlock) = nullptr;
        *static_cast<volatile std::uintptr_t*>(&m_blockCheck) = 0;
    }

    bool ZombieDetector::Alive() const
    {
        return ValidateBlock(m_pBlock, nullptr);
    }

    void ZombieDetector::AssertAlive(const char* info) const
    {
        std::string why;
        if (ValidateBlock(m_pBlock, &why))
            return;

        std::string text = "Zombie detected! MemInfo: " + why;
        if (m_ctorInfo != nullptr)
            text += std::string("; Ctor Info: ") + m_ctorInfo;
        if (info != nullptr)
            text += std::string("; Assert Info: ") + info;
        ESS_HALT(text);
    }

    bool ZombieDetector::ValidateBlock(const MemBlock* pBlock, std::string* why) const
    {
        if (pBlock == nullptr)
        {
            SetReason(why, "Null memory block");
            return false;
        }
        // Checked before the block is touched: a foreign address is never read.
        if ((Address(pBlock) & m_blockCheck) != 0)
        {
            SetReason(why, "Bad pointer to block");
            return false;
        }
        return pBlock->Validate(this, why);
    }

    void ZombieDetector::Init(const char* ctorInfo)
    {
        m_ctorInfo = ctorInfo;

        // Refused blocks stay allocated until a block is taken, so that the
        // allocator cannot hand the same memory back at the next try.
        std::array<MemBlock*, c_collisionLimit> refused{};
        std::size_t refusedCount = 0;

        while (true)
        {
            MemBlock* pBlock = AllocBlock();
            if (pBlock->Capture(this))
            {
                FreeBlock(m_pBlock);
                m_pBlock = pBlock;
                m_blockCheck = ~Address(pBlock);
                break;
            }

            if (refusedCount == 0)
                g_ptrCollisions.FetchAdd(1, std::memory_order_relaxed);
            refused[refusedCount++] = pBlock;
            if (refusedCount == c_collisionLimit)
                ESS_HALT("ZombieDetector -- collision limit");
        }

        for (std::size_t i = 0; i < refusedCount; ++i)
            FreeBlock(refused[i]);
    }

    std::string ZombieDetectorStats()
    {
        return "ZombieDetector collisions " + LexicalCast<std::string>(g_ptrCollisions.AtomicLoad(std::memory_order_relaxed));
    }
}
