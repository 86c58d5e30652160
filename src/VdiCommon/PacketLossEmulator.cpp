/*
 * Decides, block by block, whether received data is discarded to simulate packet loss. The
 * constructor turns the configuration text into a delay and a mode, and DropPacket then feeds each
 * block to a small state machine in DropPacketImpl. That machine moves forward at most one state
 * per block, driven by the time since construction and the gap since the previous block. Time
 * advances it only when a block arrives, as no timer runs here.
 */
#include "VdiCommon/PacketLossEmulator.h"

#include <map>
#include <string>

#include "AppUtils/AppConfig.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "QmLogV2/Tag.h"
#include "Utils/Text/LexicalCastV2.h"
#include "Utils/Text/OptionMap.h"
#include "Utils/Text/StringConv.h"

namespace VdiCommon
{
    namespace
    {
        constexpr const char* c_configKey = "MbcAdapterLoss";
        constexpr const char* c_dropAfterSec = "dropAfterSec";
        constexpr const char* c_dropWholePack = "dropWholePack";

        // Strictly more than this since the previous block is a pause.
        constexpr std::chrono::nanoseconds c_pauseAbove(399999999);

        const char* StateName(PacketLossEmulator::State state)
        {
            // Indexed by the enum's numeric value, so the order here must match State, and a new
            // state needs its name at the same position.
            static constexpr const char* c_names[] = {"WaitStartTime", "WaitSilence", "Dropping", "Completed"};
            return c_names[static_cast<int>(state)];
        }

        struct Setting
        {
            // Zero or a negative number parses too, and leaves DropPacket answering false.
            int dropAfterSec;
            bool dropWholePack;
        };

        // The option's value; empty, with the reason in error, when it does not convert.
        template <class T>
        boost::optional<T> OptionValue(const char* name, const std::string& text, std::wstring& error)
        {
            try
            {
                return LexicalCast<T>(text);
            }
            catch (const BadLexicalCast&)
            {
                error = Utils::WidenBytes(std::string("'") + name + "' = '" + text + "' does not convert");
                return boost::none;
            }
        }

        // Either the setting or, in error, why the text does not make one.
        boost::optional<Setting> ParseSetting(const std::string& text, std::wstring& error)
        {
            std::map<std::string, std::string> options;
            try
            {
                // Text that cannot be split into options throws; the exception becomes the error
                // text, so a bad setting doesn't escape the constructor this way.
                options = Utils::ParseOptionsMapCont(text);
            }
            catch (const ESS::Exception& e)
            {
                error = e.Message();
                return boost::none;
            }

            const auto afterSec = options.find(c_dropAfterSec);
            const auto wholePack = options.find(c_dropWholePack);
            if (afterSec == options.end() || wholePack == options.end())
            {
                error = Utils::WidenBytes(std::string("both '") + c_dropAfterSec + "' and '" + c_dropWholePack +
                                          "' are required");
                return boost::none;
            }
            // Converted first, so when both values are bad the error names this one.
            const boost::optional<int> dropAfterSec = OptionValue<int>(c_dropAfterSec, afterSec->second, error);
            if (!dropAfterSec)
                return boost::none;
            const boost::optional<bool> dropWholePack = OptionValue<bool>(c_dropWholePack, wholePack->second, error);
            if (!dropWholePack)
                return boost::none;
            return Setting{*dropAfterSec, *dropWholePack};
        }
    }

    // m_now must be declared before m_startTime: members are initialised in declaration order, and
    // the start time is read through it.
    PacketLossEmulator::PacketLossEmulator(QmLogV2::Log& adapterLog, const AppUtils::AppConfig& config,
                                           const NowFn& now)
        : m_now(now), m_log(adapterLog, "Dropper", false, QmLogV2::ChildrenDetach::Forbidden), m_startTime(m_now())
    {
        ReadConfig(config);
    }

    void PacketLossEmulator::ReadConfig(const AppUtils::AppConfig& config)
    {
        const boost::optional<std::string> raw = config.GetRawValue(c_configKey);
        if (!raw)
            return;

        std::wstring error;
        const boost::optional<Setting> setting = ParseSetting(*raw, error);
        if (!setting)
        {
            m_log.Add(QmLogV2::g_warning, L"{} '{}' ignored, packet loss emulation is off: {}", c_configKey, *raw,
                      error);
            return;
        }
        // Reached only when both options converted; otherwise the defaults stay, and the delay of
        // 0 keeps the emulator off.
        m_dropAfterSec = setting->dropAfterSec;
        m_dropWholePack = setting->dropWholePack;
        m_log.Add(QmLogV2::g_info, "enabled");
    }

    bool PacketLossEmulator::DropPacket(const Utils::ByteArray& data)
    {
        // With the delay at 0 the clock is not even read and the state stays WaitStartTime.
        return m_dropAfterSec > 0 && DropPacketImpl(data);
    }

    bool PacketLossEmulator::DropPacketImpl(const Utils::ByteArray& data)
    {
        const State oldState = m_state;
        const Clock::time_point now = m_now();
        // The first block has no predecessor and so never counts as following a pause. A gap of
        // exactly 400 ms counts, one a nanosecond shorter does not.
        const bool pause = m_lastPacketTime && now - *m_lastPacketTime > c_pauseAbove;

        bool drop = false;
        switch (m_state)
        {
        case State::WaitStartTime:
            // Whole seconds, rounded down: with a delay of 5, a block at 4.9 s gives 4 and stays,
            // one at 5.0 s moves on. That block passes even if it ends a pause, since WaitSilence
            // is first examined with the next one.
            if (std::chrono::duration_cast<std::chrono::seconds>(now - m_startTime).count() >= m_dropAfterSec)
                m_state = State::WaitSilence;
            break;
        case State::WaitSilence:
            if (pause && m_dropWholePack)
            {
                // This block still passes; the burst after it goes.
                m_state = State::Dropping;
            }
            else if (pause)
            {
                m_state = State::Completed;
                drop = true;
            }
            break;
        case State::Dropping:
            // WaitSilence enters this state only in whole-burst mode, and the mode does not change
            // after construction. Example: a block at 10.0 s ends a pause and passes; 10.5 s is
            // dropped despite its 500 ms gap, as the count is still 0; 10.6 s is dropped; 11.1 s
            // passes and completes the run.
            ESS_ASSERT(m_dropWholePack);
            // A pause before anything was dropped still belongs to the burst.
            if (pause && m_droppedCount > 0)
                m_state = State::Completed;
            else
                drop = true;
            break;
        case State::Completed:
            break;
        }

        // Must follow the pause test, which needs the previous block's time.
        m_lastPacketTime = m_now();
        if (drop)
            ++m_droppedCount;

        if (m_state != oldState)
            m_log.Add(QmLogV2::g_info, "{} -> {}", StateName(oldState), StateName(m_state));
        if (drop)
            m_log.Add(QmLogV2::g_info, "drop {} bytes", data.Size());
        return drop;
    }
}
