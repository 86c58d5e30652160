#pragma once

// Tags: the named levels that every record carries.
//
// A tag is set up once and then only read. Its name is given explicitly
// (FillName, or the constructor with a name) or, on first use through Name(),
// taken from its dynamic class: "TagPacket" gives "Packet", "UserTag" gives
// "User". Components derive their own tags from UserTag (level 16).
//
// The eight standard tags live in one store that is constant-initialised
// (usable from any static initialiser) and never destroyed; g_important ...
// g_logTrace refer to them. The four tags starting with "Log" are the logging
// system's own.
//
// Copies share the name text, so a copy stays valid after the original dies
// (a record stream keeps one).
//
// Threads: any thread reads a tag without a lock; the one write after set-up,
// the automatic naming, is double-checked under the root's mutex.
//
// Fatal: "!m_nameFilled.load()" (naming twice), "(pName != nullptr) ||
// (pChName != nullptr)", "!pName->empty()", "pChName[0] != 0",
// "m_pName != nullptr", "(level > 0) && (level < c_logLevelCount)".

#include <atomic>
#include <memory>
#include <string>

#include "Platform/Mutex.h"
#include "QmLogV2/LogLevel.h"

namespace QmLogV2
{
    class Tag
    {
    public:
        // The name is a constant text that outlives the tag. Constant-
        // initialised when the arguments are valid constants.
        constexpr Tag(const char* name, KnownLogLevel level)
            : m_level(static_cast<LogLevel>(level)), m_nameFilled(true), m_pName(name)
        {
            if ((m_level <= 0) || (m_level >= c_logLevelCount))
                FatalBadLevel();
            if ((name == nullptr) || (name[0] == 0))
                FatalBadName(name);
        }

        Tag(const Tag& other);
        Tag& operator=(const Tag&) = delete;
        virtual ~Tag() = default;

        // Exactly one of the two is used: the object (copied into the tag) or,
        // when it is null, the text (which must outlive the tag).
        void FillName(const std::string* pName, const char* pChName);

        // The name, taken from the class name under mutex when it was never set
        // (the naming is the only change a constant tag sees).
        const char* Name(Platform::MutexRecursive& mutex) const
        {
            AutoInit(mutex);
            return CheckedName();
        }

        void AutoInit(Platform::MutexRecursive& mutex) const
        {
            if (!m_nameFilled.load(std::memory_order_acquire))
                FillFromClass(mutex);
        }

        // The name derived from the dynamic class, after CutTag.
        std::string GetRttiInfo() const;
        static std::string CutTag(const std::string& className);

        void SetLevel(LogLevel level);
        LogLevel Level() const { return m_level; }
        bool NoTrimm() const { return m_noTrimm; }

    protected:
        // Unnamed; the name comes from the class on first use.
        explicit Tag(LogLevel level);

    private:
        [[noreturn]] static void FatalBadLevel();
        [[noreturn]] static void FatalBadName(const char* name);
        void FillFromClass(Platform::MutexRecursive& mutex) const;
        void DoFillName(const std::string* pName, const char* pChName) const;
        const char* CheckedName() const;

        LogLevel m_level;
        // Release on set, acquire on test: m_pName is written before it.
        mutable std::atomic<bool> m_nameFilled{false};
        mutable const char* m_pName = nullptr;
        mutable std::shared_ptr<const std::string> m_nameCopy; // set when the name was given as an object
        bool m_noTrimm = false;
    };

    class UserTag : public Tag
    {
    public:
        UserTag() : Tag(static_cast<LogLevel>(KnownLogLevel::User)) {}
    };

    // The point from which the standard tags exist. Their store is constant-
    // initialised, so this has nothing left to do; the log instance calls it
    // before it builds the root.
    void InitStandartTags();

    extern Tag& g_important;
    extern Tag& g_error;
    extern Tag& g_logError;
    extern Tag& g_logTraceOnce;
    extern Tag& g_warning;
    extern Tag& g_logInfo;
    extern Tag& g_info;
    extern Tag& g_logTrace;
}
