#pragma once

// A member that lets an object's methods assert that the object is still
// alive. The detector owns a small signed block on the heap and keeps the
// complement of the block's address beside the pointer; a call through a
// dangling pointer finds the pointer cleared, the pair inconsistent or the
// block not signed for this detector, instead of running on freed memory:
//
//     class Runner
//     {
//         void Run() { m_zombie.AssertAlive("Runner::Run"); ... }
//         Utils::ZombieDetector m_zombie{"Runner"};
//     };
//
// Ownership: every detector owns its own block; a copy takes a fresh one. The
// constructor information is kept as a pointer, not copied: it must outlive
// the detector (normally a literal).
//
// A new block whose memory still names this detector as its owner (left by a
// dead detector at the same address) is refused, so that a stale pointer to
// that dead detector can never pass the owner test on a new block.
//
// Threads: no lock; a detector belongs to its object's thread. The collision
// counter behind ZombieDetectorStats() may be read on any thread.
//
// Fatal: AssertAlive() on a dead or damaged detector, also when copying or
// assigning from one ("Zombie detected! MemInfo: <reason>[; Ctor Info: <ctor
// info>][; Assert Info: <info>]"); 32 refused blocks in one construction
// ("ZombieDetector -- collision limit"); block misuse ("!m_captured",
// "pOwner != 0").

#include <cstdint>
#include <string>

namespace Utils
{
    class ZombieDetector
    {
    public:
        // Plain record, left as the heap hands it out except m_captured.
        struct MemBlock
        {
            static constexpr std::uint32_t c_headerSignature = 0x90C1;
            static constexpr std::uint32_t c_aliveSignature = 0xA110E;

            bool m_captured;
            std::uint32_t m_headerSignature;
            const ZombieDetector* m_pOwner;
            std::uint32_t m_aliveSignature;

            // False (nothing changed) when the owner field already holds pOwner.
            bool Capture(const ZombieDetector* pOwner);
            // On failure writes the reason to *why when why is given.
            bool Validate(const ZombieDetector* pOwner, std::string* why) const;
        };

        explicit ZombieDetector(const char* ctorInfo = nullptr);
        ZombieDetector(const ZombieDetector& other);
        ZombieDetector& operator=(const ZombieDetector& other);
        ~ZombieDetector();

        bool Alive() const;
        void AssertAlive(const char* info = nullptr) const;
        bool ValidateBlock(const MemBlock* pBlock, std::string* why) const;

    private:
        void Init(const char* ctorInfo);

        // Field order is part of the design: the block pointer comes first.
        MemBlock* m_pBlock = nullptr;
        std::uintptr_t m_blockCheck = 0; // ~address of m_pBlock; 0 after destruction
        const char* m_ctorInfo = nullptr;
    };

    // "ZombieDetector collisions <n>": how many detectors met a refused block.
    std::string ZombieDetectorStats();
}
