/*
 * Holds the standard tags and the rules for naming and levels. FillName at set-up and
 * FillFromClass on first use both end in DoFillName, which sets m_nameFilled last, so a reader
 * that sees the flag also sees the name. The standard tags skip this path: their constructor
 * starts with the flag set.
 */
#include "QmLogV2/Tag.h"

#include <typeinfo>

#include "ESS/Assert.h"
#include "Platform/TypeName.h"

namespace QmLogV2
{
    namespace
    {
        // Constant-initialised, so static initialisers of any library may log;
        // never destroyed, so static destructors may log too.
        struct TagStore
        {
            constexpr TagStore()
                : m_tags{{"Important", KnownLogLevel::Important}, {"Error", KnownLogLevel::Error},
                         {"LogError", KnownLogLevel::LogError},   {"LogTraceOnce", KnownLogLevel::LogTraceOnce},
                         {"Warning", KnownLogLevel::Warning},     {"LogInfo", KnownLogLevel::LogInfo},
                         {"Info", KnownLogLevel::Info},           {"LogTrace", KnownLogLevel::LogTrace}}
            {
            }
            // Tag's destructor is not trivial, so the union needs this one written out; its empty
            // body leaves the tags alive.
            ~TagStore() {}

            union
            {
                Tag m_tags[8];
            };
        };

        TagStore g_store;
    }

    // The indexes follow the order of TagStore's initialiser; change both together.
    Tag& g_important = g_store.m_tags[0];
    Tag& g_error = g_store.m_tags[1];
    Tag& g_logError = g_store.m_tags[2];
    Tag& g_logTraceOnce = g_store.m_tags[3];
    Tag& g_warning = g_store.m_tags[4];
    Tag& g_logInfo = g_store.m_tags[5];
    Tag& g_info = g_store.m_tags[6];
    Tag& g_logTrace = g_store.m_tags[7];

    void InitStandartTags()
    {
        // The store and the globals are constant-initialised: nothing is left to do
        // at run time, but callers keep the call as the point where the tags exist.
    }

    Tag::Tag(LogLevel level)
    {
        SetLevel(level);
    }

    // Members initialise in declaration order, so the flag is loaded before the name it guards.
    // Name a derived tag before copying it into a plain Tag: the copy has lost the class its name
    // would come from.
    Tag::Tag(const Tag& other)
        : m_level(other.m_level),
          m_nameFilled(other.m_nameFilled.load(std::memory_order_acquire)),
          m_pName(other.m_pName),
          m_nameCopy(other.m_nameCopy),
          m_noTrimm(other.m_noTrimm)
    {
    }

    // Not constexpr, so a bad level fails to compile where a constant is required and halts at run
    // time.
    void Tag::FatalBadLevel()
    {
        ESS_HALT("(level > 0) && (level < c_logLevelCount)");
    }

    void Tag::FatalBadName(const char* name)
    {
        if (name == nullptr)
            ESS_HALT("(pName != nullptr) || (pChName != nullptr)");
        ESS_HALT("pChName[0] != 0");
    }

    void Tag::FillName(const std::string* pName, const char* pChName)
    {
        DoFillName(pName, pChName);
    }

    void Tag::DoFillName(const std::string* pName, const char* pChName) const
    {
        ESS_ASSERT(!m_nameFilled.load());
        ESS_ASSERT((pName != nullptr) || (pChName != nullptr));
        if (pName != nullptr)
        {
            ESS_ASSERT(!pName->empty());
            // The copy is needed because FillFromClass passes a local string.
            m_nameCopy = std::make_shared<const std::string>(*pName);
            m_pName = m_nameCopy->c_str();
        }
        else
        {
            ESS_ASSERT(pChName[0] != 0);
            m_pName = pChName;
        }
        m_nameFilled.exchange(true, std::memory_order_acq_rel);
    }

    void Tag::FillFromClass(Platform::MutexRecursive& mutex) const
    {
        std::lock_guard<Platform::MutexRecursive> lock(mutex);
        // Another thread may have named the tag while this one waited for the mutex; going on
        // would trip DoFillName's check against naming twice.
        if (m_nameFilled.load(std::memory_order_acquire))
            return;
        const std::string name = GetRttiInfo();
        DoFillName(&name, nullptr);
    }

    const char* Tag::CheckedName() const
    {
        ESS_ASSERT(m_pName != nullptr);
        return m_pName;
    }

    std::string Tag::GetRttiInfo() const
    {
        std::string name = Platform::FormatTypeidName(typeid(*this).name());
        // Drops the scopes: in "App::TagPacket" the last "::" is at 3, so five characters go.
        const auto pos = name.rfind("::");
        if (pos != std::string::npos)
            name.erase(0, pos + 2);
        return CutTag(name);
    }

    // Cuts one "Tag" at most, the prefix first: "TagUserTag" gives "UserTag". "Tagged" stays whole
    // because a lower-case letter follows. Names of up to three characters return early, so "Tag"
    // does not become empty, which DoFillName would reject.
    std::string Tag::CutTag(const std::string& className)
    {
        if (className.size() <= 3)
            return className;
        if ((className.compare(0, 3, "Tag") == 0) && (className[3] >= 'A') && (className[3] <= 'Z'))
            return className.substr(3);
        if (className.compare(className.size() - 3, 3, "Tag") == 0)
            return className.substr(0, className.size() - 3);
        return className;
    }

    // m_level is a plain field read without a lock, so set it before other threads use the tag.
    void Tag::SetLevel(LogLevel level)
    {
        ESS_ASSERT((level > 0) && (level < c_logLevelCount));
        m_level = level;
    }
}
