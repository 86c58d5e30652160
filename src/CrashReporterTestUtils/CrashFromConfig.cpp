/*
 * Turns a configured JSON text into a delayed crash. The constructor reads the option, drops empty
 * or malformed text and passes the parsed node to CheckCrash, which validates it field by field
 * and only then lets DoCrash start the timer. The timer callback carries its own copies of the
 * selector and crash type and builds its Crasher when it runs, so nothing of the parsed request
 * has to outlive the constructor.
 */
#include "CrashReporterTestUtils/CrashFromConfig.h"

#include <cstdint>
#include <limits>

#include "AppUtils/AppConfig.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Log.h"
#include "Utils/Text/StringConv.h"
#include "iCore/MsgThreadRegistry.h"

namespace CrashReporterTestUtils
{
    namespace
    {
        // The selectors that start a thread of their own; every other
        // non-empty name would have to be registered with the crasher.
        bool KnownCrashThreadName(const std::string& name)
        {
            // Keep in step with the selectors that Crasher::Crash handles before its map lookup.
            return name.empty() || name == "+u" || name == "+p" || name == "+r";
        }
    }

    CrashFromConfig::CrashFromConfig()
        : m_timer(iCore::CurrentMsgThread()), m_config(&AppUtils::AppConfigInstance())
    {
        const std::wstring json = m_config->m_doCrashJSON.Value();
        if (json.empty())
            return;
        if (!Utils::JsonNode::IsValidJson(json))
            return;
        const Utils::JsonNode node(json);
        if (CheckCrash(node))
            QmLogV2::RootNode().Add(QmLogV2::g_warning, "DoCrashJSON setup. Going to crash in time");
    }

    CrashFromConfig::~CrashFromConfig() = default;

    bool CrashFromConfig::CheckCrash(const Utils::JsonNode& node)
    {
        const Utils::JsonNode::NodePtr timeNode = node.FindNode(L"time_ms");
        if (!timeNode)
            return false;
        // Held in 64 bits so that 4294967297 reaches the range check intact; narrowed to 32 bits
        // here it would become 1 and pass.
        const std::int64_t timeMs = timeNode->AsInt();
        if (timeMs <= 0)
            return false;

        // Tested before the range and thread checks, so time_ms 3000000000 with an unknown crash
        // type is dropped without a warning.
        const Utils::JsonNode::NodePtr typeNode = node.FindNode(L"crash_type");
        if (!typeNode)
            return false;
        CrashType type;
        if (!type.FromString(Utils::UnicodeToLocaleString(typeNode->AsString()), false))
            return false;

        std::string threadName;
        if (const Utils::JsonNode::NodePtr threadNode = node.FindNode(L"thread_name"))
        {
            for (const wchar_t c : threadNode->AsString())
                threadName.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xFF)));
        }

        // Refused loudly: a request that is well formed but cannot be carried
        // out as asked.
        if (timeMs > std::numeric_limits<std::int32_t>::max())
        {
            QmLogV2::RootNode().Add(QmLogV2::g_warning, "DoCrashJSON ignored: time_ms {} is above 2147483647", timeMs);
            return false;
        }
        if (!KnownCrashThreadName(threadName))
        {
            QmLogV2::RootNode().Add(QmLogV2::g_warning, "DoCrashJSON ignored: unknown thread_name '{}'", threadName);
            return false;
        }

        // timeMs is within 1..2147483647 here, so the cast loses nothing.
        DoCrash(threadName, type, static_cast<int>(timeMs));
        return true;
    }

    void CrashFromConfig::DoCrash(const std::string& threadName, CrashType type, int ms)
    {
        // Captured by value: threadName refers to a local of CheckCrash that is gone when the
        // timer fires.
        m_timer.Start(
            [threadName, type]() {
                Crasher crasher;
                crasher.Crash(threadName, type);
            },
            ms, false);
    }
}
