// Sonvale loaded in process by the stand-in client's host library, as the
// client loads a driver (RTLD_LOCAL and RTLD_GLOBAL). Each test is one
// process's life of the plug-in: its start-up runs once per process, so every
// case opens it at most once (ctest runs each case as a process of its own).

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/Plugin/PluginInstall.h"
#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "Support/OwnProcess.h"
#include "Support/ScopedEnvVar.h"
#include "Support/ScopedTempDir.h"
#include "ica-host/IcaHost.h"

namespace HostedPlugin
{
    using PluginTestSupport::AnyRowFromThread;
    using PluginTestSupport::Count;
    using PluginTestSupport::InOrder;
    using PluginTestSupport::PluginInstall;
    using PluginTestSupport::ThreadsLogging;
    using testing::Contains;
    using testing::Each;
    using testing::HasSubstr;
    using testing::Not;
    using testing::StartsWith;

    // The value the client's VD must hold in pPrivate after a successful open. It is the same
    // number the start-up log writes in hexadecimal: 100542 is 0x188be, as c_startUpRecords
    // expects.
    constexpr uintptr_t c_marker = 100542;
    // The plug-in's answer for a poll without an open driver, for a second open after a close and
    // for a start-up that ends in an exception.
    constexpr int c_notOpen = 1000;
    constexpr int c_tooSmall = 1004;
    constexpr int c_noDriverObject = 1029;

    // The records of a successful open, in the order they must appear in the log. Some entries,
    // such as "Clean path '", are just the beginning of a record because the rest varies. The
    // crash hook entry holds for the default configuration, so a case that disables the hook can't
    // use this list.
    const std::vector<std::string> c_startUpRecords = {
        "DriverOpen entered",
        "InitializeDriver entered",
        "InitiateQmVirtualChannelDriver entered",
        "pVd->pPrivate=0x188be",
        "CreateDriver, StartUp done.",
        "Clean path '",
        "InstallCrashHook: installed",
        "CreateDriver, Config instantiated.",
        "CreateDriver, Log instantiated.",
        "CreateDriver, Driver accessible.",
    };

    // Turns the load mode into the suffix of the test's name. gtest needs suffixes that are unique
    // and made of letters, digits or underscores.
    std::string LoadModeName(const testing::TestParamInfo<bool>& param)
    {
        return param.param ? "Global" : "Local";
    }

    // One install and one stand-in client; the client (closing an open
    // driver) goes before the install's files.
    class PluginHost
    {
    public:
        // The options are taken by value and completed here. driverPath and globalLoad are
        // overwritten, so whatever the caller put in those two fields has no effect; the other
        // fields, such as openStatus, pass through.
        PluginHost(const std::string& configLines, bool globalLoad, PlatformSim::IcaHostOptions options = {})
            : m_install(configLines)
        {
            // Comes before Load, because loading already runs plug-in code and that code must see
            // the install's environment variables.
            m_install.UseInThisProcess();
            options.driverPath = m_install.LibPath();
            options.globalLoad = globalLoad;
            // The callback keeps this, so the PluginHost has to stay at one address for as long as
            // its client lives.
            m_host.reset(new PlatformSim::IcaHost(options, [this](const std::string& line) { m_events.push_back(line); }));
            m_host->Load();
        }

        PlatformSim::IcaHost& Host() { return *m_host; }
        const PluginInstall& Install() const { return m_install; }
        // Lines add up over the object's whole life: NewHost doesn't clear them, so after it the
        // list holds the lines of both clients.
        const std::vector<std::string>& Events() const { return m_events; }
        std::string Log() const { return m_install.LogText(); }

        // A new client for the same install, as a client that loads the driver again.
        void NewHost(PlatformSim::IcaHostOptions options)
        {
            // Unlike the constructor, this leaves globalLoad as the caller set it, so a test has
            // to set the load mode in the options again.
            options.driverPath = m_install.LibPath();
            // The old client must be gone before the new one is made. A single reset with the new
            // object would construct it first, and two clients would exist at once.
            m_host.reset();
            m_host.reset(new PlatformSim::IcaHost(options, [this](const std::string& line) { m_events.push_back(line); }));
            m_host->Load();
        }

        // An exported name of the loaded plug-in.
        template <class T>
        T* Exported(const char* name) const
        {
            // RTLD_NOLOAD finds the library just when it is already loaded, so a lookup can't
            // bring in a copy and run its start-up code. Going through the handle also works for a
            // plug-in loaded with RTLD_LOCAL, whose names a global lookup would miss.
            void* library = ::dlopen(m_install.LibPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
            // gtest's ASSERT macros need a function returning void, so a failure is recorded here
            // and the caller receives null.
            EXPECT_NE(library, nullptr) << name;
            void* address = library != nullptr ? ::dlsym(library, name) : nullptr;
            EXPECT_NE(address, nullptr) << name;
            // Gives back the reference that dlopen added. The returned address stays usable
            // because the client still holds the library, and becomes invalid once the client
            // unloads it.
            if (library != nullptr)
                ::dlclose(library);
            return reinterpret_cast<T*>(address);
        }

    private:
        PluginInstall m_install;
        // Declared before m_host so that it is destroyed after it: the client may still report
        // lines through its callback while it closes the driver.
        std::vector<std::string> m_events;
        std::unique_ptr<PlatformSim::IcaHost> m_host;
    };

    // The parameter is the load mode: false for RTLD_LOCAL, true for RTLD_GLOBAL.
    class HostedPluginTest : public testing::TestWithParam<bool>
    {
    };

    INSTANTIATE_TEST_SUITE_P(LoadModes, HostedPluginTest, testing::Values(false, true), &LoadModeName);

    SONVALE_OWN_PROCESS_SUITE(HostedPluginTest);

    TEST_P(HostedPluginTest, OpenStartsTheBridgeAndCloseReleasesNewestFirst)
    {
        // The empty configuration names no entry point, so the default one, the media bridge, has
        // to start.
        PluginHost plugin("", GetParam());
        auto& host = plugin.Host();

        ASSERT_EQ(host.Open(), 0);
        EXPECT_EQ(host.VdPrivate(), c_marker);
        EXPECT_THAT(plugin.Events(), Contains("trace 34 1 VdOpen: rc=0"));
        std::vector<std::string> records = c_startUpRecords;
        // The entry's own records come after the common ones, which shows that the bridge starts
        // once the driver is accessible.
        records.insert(records.end(), {"Entry: StartVdiMediaBridge", "Run shared memory transport", "StartClient"});
        const std::string log = plugin.Log();
        EXPECT_TRUE(InOrder(log, records)) << log;
        // The relay lives on its own message thread.
        const std::vector<std::string> threads = ThreadsLogging(log, "StartClient");
        // One thread and no more may log this record; a second would mean that the client was
        // started twice or outside the relay's thread.
        ASSERT_EQ(threads.size(), 1u) << log;
        EXPECT_THAT(threads[0], StartsWith("Bridge/"));

        EXPECT_EQ(host.Close(), 0);
        // Releasing runs against the order of creation: the bridge still needs logging, and
        // logging needs the framework, so each goes before what it was built on.
        EXPECT_TRUE(InOrder(plugin.Log(), {"DriverClose entered", "Releasing bridge", "Released bridge",
                                           "Releasing logging set-up", "Released logging set-up",
                                           "Releasing framework start-up", "Released framework start-up"}))
            << plugin.Log();
        EXPECT_EQ(host.Poll(), c_notOpen);
        EXPECT_EQ(host.Errors(), 0u);
    }

    TEST_P(HostedPluginTest, ReopenInOneProcessIsRefusedWithoutEndingTheHost)
    {
        // With the entry Undefined no server is started, so the case tests the open and close
        // states alone.
        PluginHost plugin("CitrixClientEntryPoint = Undefined\r\n", GetParam());
        auto& host = plugin.Host();
        ASSERT_EQ(host.Open(), 0);
        ASSERT_EQ(host.Close(), 0);

        EXPECT_EQ(host.Open(), c_notOpen);
        EXPECT_THAT(plugin.Events(), Contains("trace 34 1 VdOpen: rc=1000"));
        const std::string log = plugin.Log();
        // The list begins with the last record of the first close, so the "DriverOpen entered"
        // that follows has to be the one of the second open.
        EXPECT_TRUE(InOrder(log, {"Released framework start-up", "DriverOpen entered", "InitializeDriver entered",
                                  "DriverOpen after DriverClose is not supported in one process",
                                  "DriverOpen, failed: 1000"}))
            << log;
        // Refused before the channel: no second core, no second start-up.
        EXPECT_EQ(Count(log, "InitiateQmVirtualChannelDriver entered"), 1u);
        EXPECT_EQ(Count(log, "CreateDriver, StartUp done."), 1u);
        EXPECT_EQ(host.Poll(), c_notOpen);
        // Closing after the refused open is still answered with 0, although there is nothing left
        // to release.
        EXPECT_EQ(host.Close(), 0);
        EXPECT_EQ(host.Errors(), 0u);
    }

    TEST_P(HostedPluginTest, ChannelRefusedByTheClientLeavesTheStartUpToALaterOpen)
    {
        PlatformSim::IcaHostOptions refusing;
        // The client refuses the channel with this status, and the plug-in must hand the same
        // number back from its open.
        refusing.openStatus = 7;
        refusing.globalLoad = GetParam();
        PluginHost plugin("CitrixClientEntryPoint = Undefined\r\n", GetParam(), refusing);
        EXPECT_EQ(plugin.Host().Open(), 7);

        PlatformSim::IcaHostOptions accepting;
        // NewHost takes the load mode from these options, so without this line the second client
        // would load the plug-in in the default mode whatever the parameter.
        accepting.globalLoad = GetParam();
        plugin.NewHost(accepting);
        ASSERT_EQ(plugin.Host().Open(), 0);
        const std::string log = plugin.Log();
        // Both failure records come before the start-up record: the refused open ended before the
        // once per process start-up, which was therefore still available to the second open.
        EXPECT_TRUE(InOrder(log, {"InitializeDriver, failed: 7", "DriverOpen, failed: 7", "DriverOpen entered",
                                  "CreateDriver, StartUp done.", "Entry: Undefined"}))
            << log;
        EXPECT_THAT(log, Not(HasSubstr("not supported in one process")));
        EXPECT_EQ(plugin.Host().Close(), 0);
    }

    // Uses the install and the client directly, because PluginHost would set driverPath to the
    // real file and not to the link.
    TEST(HostedPluginPathTest, PluginFindsItsConfigurationBesideItsCanonicalPath)
    {
        // Loaded through a symbolic link in another folder: the configuration
        // (and with it the log folder) is the one beside the real file.
        PluginInstall install("CitrixClientEntryPoint = Undefined\r\n");
        install.UseInThisProcess();
        const boost::filesystem::path linkDir = install.DataDir().parent_path() / "link";
        boost::filesystem::create_directories(linkDir);
        boost::filesystem::create_symlink(install.LibPath(), linkDir / "libSonvale.so");
        PlatformSim::IcaHostOptions options;
        options.driverPath = (linkDir / "libSonvale.so").string();
        PlatformSim::IcaHost host(options, nullptr);
        host.Load();

        ASSERT_EQ(host.Open(), 0);
        // "Entry: Undefined" proves that the configuration was read, since without one the entry
        // would be StartVdiMediaBridge. Finding the record in the install's own log proves the
        // folder.
        EXPECT_TRUE(InOrder(install.LogText(), {"CreateDriver, Log instantiated.", "Entry: Undefined"}))
            << install.LogText();
        EXPECT_EQ(host.Close(), 0);
    }

    // Covers both ways back: TMPDIR had a value before the install and must get it again, while
    // XDG_DATA_HOME was unset and must be unset again, not left empty.
    TEST(HostedPluginPathTest, InstallGivesTheProcessEnvironmentBackWhenItGoes)
    {
        ScopedTempDir outer;
        const ScopedEnvVar tmp("TMPDIR", outer.Path().c_str());
        // A null value removes the variable for the scope, whatever the machine running the test
        // has set.
        const ScopedEnvVar data("XDG_DATA_HOME", nullptr);
        {
            PluginInstall install("");
            install.UseInThisProcess();
            const std::vector<std::string> env = install.Env();
            // The indexes below rely on exactly two entries, TMPDIR first, each in the form
            // name=value and equal to what the process sees.
            ASSERT_EQ(env.size(), 2u);
            EXPECT_EQ(env[0], std::string("TMPDIR=") + ::getenv("TMPDIR"));
            ASSERT_NE(::getenv("XDG_DATA_HOME"), nullptr);
            EXPECT_EQ(env[1], std::string("XDG_DATA_HOME=") + ::getenv("XDG_DATA_HOME"));
        }
        ASSERT_NE(::getenv("TMPDIR"), nullptr);
        EXPECT_EQ(std::string(::getenv("TMPDIR")), outer.Path().string());
        EXPECT_EQ(::getenv("XDG_DATA_HOME"), nullptr);
    }

    struct InfoCase
    {
        // The buffer size in bytes that the client offers to the info call.
        uint16_t offered;
        int status;
    };

    // The record takes 48 bytes. Sizes 0 and 47 are refused, 48 is the exact fit, and 60 shows
    // that the 12 bytes past the record are left alone.
    TEST_P(HostedPluginTest, InfoFillsTheModuleRecordOnlyWhenItFits)
    {
        PluginHost plugin("CitrixClientEntryPoint = Undefined\r\n", GetParam());
        auto& host = plugin.Host();
        ASSERT_EQ(host.Open(), 0);
        // The client fills the buffer with this byte before the call, so any byte that the plug-in
        // didn't write can be recognised afterwards.
        const uint8_t fill = PlatformSim::IcaHost::c_infoFill;

        for (const InfoCase& c : {InfoCase{0, c_tooSmall}, InfoCase{47, c_tooSmall}, InfoCase{48, 0}, InfoCase{60, 0}})
        {
            SCOPED_TRACE(c.offered);
            const auto info = host.Info(c.offered);
            EXPECT_EQ(info.status, c.status);
            // The needed size is reported on refusal as well, so a client that offered too little
            // can learn how much to offer.
            EXPECT_EQ(info.byteCount, 48);
            EXPECT_EQ(info.size, 16);
            if (c.status != 0)
            {
                // A refused call must not write part of the record, not even when a single byte is
                // missing as with 47.
                EXPECT_THAT(info.buffer, Each(fill));
                continue;
            }
            // Starts from the untouched buffer and changes just the bytes that the plug-in writes.
            // Bytes 2, 4 to 18, 23 to 35 and 42 to 47 must therefore still hold the fill.
            std::vector<uint8_t> expected(c.offered, fill);
            expected[0] = 48;
            expected[1] = 0;
            expected[3] = 3;
            // Four bytes are the three letters and the terminating zero, so byte 22 is written
            // too.
            std::memcpy(&expected[19], "ICA", 4);
            // The VD's channel mask: channel 5.
            const uint8_t mask[4] = {0x20, 0, 0, 0};
            // Bit 5 is 1 << 5 = 0x20, and it sits in the first of the four bytes because the mask
            // is stored low byte first.
            std::memcpy(&expected[36], mask, 4);
            expected[40] = 0;
            expected[41] = 0;
            EXPECT_EQ(info.buffer, expected);
        }
        const std::string log = plugin.Log();
        EXPECT_EQ(Count(log, "DriverInfo entered"), 4u);
        EXPECT_EQ(Count(log, "DriverInfo: CLIENT_ERROR_BUFFER_TOO_SMALL"), 2u);
        EXPECT_EQ(Count(log, "DriverInfo: CLIENT_STATUS_SUCCESS"), 2u);
    }

    using SetInformationFn = int(VD*, VDSETINFORMATION*, unsigned short*);
    using QueryInformationFn = int(VD*, VDQUERYINFORMATION*, unsigned short*);
    using GetLastErrorFn = int(VD*, VDLASTERROR*);

    TEST_P(HostedPluginTest, InformationCallsAnswerZeroAndLogOnlyTheKnownClasses)
    {
        PluginHost plugin("CitrixClientEntryPoint = Undefined\r\n", GetParam());
        ASSERT_EQ(plugin.Host().Open(), 0);
        // The log's length before the calls. Cutting it off later leaves the records of these
        // calls alone, without those of the open.
        const std::string before = plugin.Log();

        // Through the client's names and the proxy loader's alike.
        for (const char* name : {"DriverSetInformation", "DSetInformation"})
        {
            auto* setInformation = plugin.Exported<SetInformationFn>(name);
            ASSERT_NE(setInformation, nullptr);
            // The first three classes are known to the plug-in and logged; 7 stands for an unknown
            // one, which must still be answered with 0.
            for (uint32_t infoClass : {23u, 5u, 4u, 7u})
            {
                VDSETINFORMATION info = {};
                info.VdInformationClass = infoClass;
                unsigned short size = 0;
                EXPECT_EQ(setInformation(nullptr, &info, &size), 0) << name << " " << infoClass;
            }
        }
        for (const char* name : {"DriverQueryInformation", "DQueryInformation"})
        {
            VDQUERYINFORMATION info = {};
            unsigned short size = 0;
            EXPECT_EQ(plugin.Exported<QueryInformationFn>(name)(nullptr, &info, &size), 0) << name;
        }
        for (const char* name : {"DriverGetLastError", "DGetLastError"})
        {
            VDLASTERROR error = {};
            EXPECT_EQ(plugin.Exported<GetLastErrorFn>(name)(nullptr, &error), 0) << name;
        }

        // Each call runs through two exported names, so each known class is logged twice, and
        // three classes make six DriverSetInformation records in all.
        const std::string log = plugin.Log().substr(before.size());
        for (const char* record : {"DriverSetInformation VdSupportHighThroughput", "DriverSetInformation VdFlush",
                                   "DriverSetInformation VdDisableModule"})
            EXPECT_EQ(Count(log, record), 2u) << record << "\n" << log;
        // Class 7 writes nothing.
        EXPECT_EQ(Count(log, "DriverSetInformation"), 6u) << log;
        EXPECT_EQ(Count(log, "DriverQueryInformation entered"), 2u);
        EXPECT_EQ(Count(log, "DriverGetLastError entered"), 2u);
        EXPECT_EQ(plugin.Host().Close(), 0);
    }

    // Four polls find no core, three before the open and one after the close, yet they share one
    // record. The open and close between them must not make the plug-in log it again.
    TEST_P(HostedPluginTest, PollWithoutADriverCoreAnswers1000AndLogsItOnce)
    {
        PluginHost plugin("CitrixClientEntryPoint = Undefined\r\n", GetParam());
        auto& host = plugin.Host();
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(host.Poll(), c_notOpen);
        ASSERT_EQ(host.Open(), 0);
        EXPECT_EQ(host.Close(), 0);
        EXPECT_EQ(host.Poll(), c_notOpen);

        const std::string log = plugin.Log();
        EXPECT_EQ(Count(log, "QmVirtChannelDriverPoll: driver is null."), 1u) << log;
    }

    using OpenFn = int(VD*, VDOPEN*, unsigned short*);
    using CloseFn = int(VD*, DLLCLOSE*, unsigned short*);
    using InfoFn = int(VD*, DLLINFO*, unsigned short*);
    using PollFn = int(VD*, DLLPOLL*, unsigned short*);

    TEST_P(HostedPluginTest, EveryEntryPointAnswers1029WithoutADriverObject)
    {
        // Capturing has to begin before the plug-in is loaded, because the driver object is made,
        // and the two lines printed, during the load and not during an open.
        testing::internal::CaptureStdout();
        PluginHost plugin("", GetParam());
        const std::string loaded = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(InOrder(loaded, {"Instantiating driver object...\n", "Instantiating driver object done.\n"}))
            << loaded;

        // The exported symbol is itself a pointer, so its address is a pointer to a pointer,
        // through which the test can take the driver object away.
        auto** ppDriver = plugin.Exported<void*>("g_iDriver");
        ASSERT_NE(ppDriver, nullptr);
        // Kept so that the object can be put back: the plug-in is still used below and when the
        // client goes.
        void* const driver = *ppDriver;
        ASSERT_NE(driver, nullptr);

        *ppDriver = nullptr;
        testing::internal::CaptureStdout();
        for (const char* prefix : {"Driver", "D"})
        {
            SCOPED_TRACE(prefix);
            const std::string p = prefix;
            // All arguments are null, so each entry point has to check the driver object before it
            // reads any of them; otherwise the call would crash instead of answering.
            EXPECT_EQ(plugin.Exported<OpenFn>((p + "Open").c_str())(nullptr, nullptr, nullptr), c_noDriverObject);
            EXPECT_EQ(plugin.Exported<CloseFn>((p + "Close").c_str())(nullptr, nullptr, nullptr), c_noDriverObject);
            EXPECT_EQ(plugin.Exported<InfoFn>((p + "Info").c_str())(nullptr, nullptr, nullptr), c_noDriverObject);
            EXPECT_EQ(plugin.Exported<PollFn>((p + "Poll").c_str())(nullptr, nullptr, nullptr), c_noDriverObject);
            EXPECT_EQ(plugin.Exported<QueryInformationFn>((p + "QueryInformation").c_str())(nullptr, nullptr, nullptr),
                      c_noDriverObject);
            EXPECT_EQ(plugin.Exported<SetInformationFn>((p + "SetInformation").c_str())(nullptr, nullptr, nullptr),
                      c_noDriverObject);
            EXPECT_EQ(plugin.Exported<GetLastErrorFn>((p + "GetLastError").c_str())(nullptr, nullptr),
                      c_noDriverObject);
        }
        const std::string refused = testing::internal::GetCapturedStdout();
        *ppDriver = driver;
        // Seven entry points under two prefixes give 14 refusals, each printed once. They are
        // looked for in the standard output, not in the log.
        EXPECT_EQ(Count(refused, "Failed! g_iDriver == nullptr;\n"), 14u) << refused;

        VDLASTERROR error = {};
        // With the object back, the same entry point answers 0 again, even though the driver was
        // never opened.
        EXPECT_EQ(plugin.Exported<GetLastErrorFn>("DriverGetLastError")(nullptr, &error), 0);
    }

    // The raw keys of the start-up, one process each.
    struct StartUpCase
    {
        // Becomes part of the test's name, so it may hold letters, digits and underscores and must
        // be unique.
        const char* name;
        const char* config;
        // What the client's open must return.
        int status;
        const char* entry;   // the entry record, or null when the start-up stops before it
        const char* kept;    // the server kept by the core, or null
    };

    class HostedStartUpTest : public testing::TestWithParam<StartUpCase>
    {
    };

    // Entry names are compared with their case: citrixvirtchannelechotest doesn't match the echo
    // test and, like an empty or absent key, falls back to the media bridge. The valid console
    // cases use Undefined so that no server runs beside them.
    INSTANTIATE_TEST_SUITE_P(
        RawKeys, HostedStartUpTest,
        testing::Values(
            StartUpCase{"EntryAbsent", "", 0, "StartVdiMediaBridge", "bridge"},
            StartUpCase{"EntryEmpty", "CitrixClientEntryPoint = \"\"\r\n", 0, "StartVdiMediaBridge", "bridge"},
            StartUpCase{"EntryEchoInLowerCase", "CitrixClientEntryPoint = citrixvirtchannelechotest\r\n", 0,
                        "StartVdiMediaBridge", "bridge"},
            StartUpCase{"EntryBridge", "CitrixClientEntryPoint = StartVdiMediaBridge\r\n", 0, "StartVdiMediaBridge",
                        "bridge"},
            StartUpCase{"EntryEcho", "CitrixClientEntryPoint = CitrixVirtChannelEchoTest\r\n", 0,
                        "CitrixVirtChannelEchoTest", "echo server"},
            StartUpCase{"EntryUndefined", "CitrixClientEntryPoint = Undefined\r\n", 0, "Undefined", nullptr},
            StartUpCase{"ShowConsoleTrue", "CitrixModuleShowConsole = true\r\nCitrixClientEntryPoint = Undefined\r\n",
                        0, "Undefined", nullptr},
            StartUpCase{"ShowConsoleZero", "CitrixModuleShowConsole = 0\r\nCitrixClientEntryPoint = Undefined\r\n", 0,
                        "Undefined", nullptr},
            // The conversion's exception: the glue answers the client 1000.
            StartUpCase{"ShowConsoleNotABoolean", "CitrixModuleShowConsole = maybe\r\n", c_notOpen, nullptr, nullptr}),
        [](const testing::TestParamInfo<StartUpCase>& p) { return std::string(p.param.name); });

    SONVALE_OWN_PROCESS_SUITE(HostedStartUpTest);

    TEST_P(HostedStartUpTest, RawKeysSelectWhatRuns)
    {
        const StartUpCase& c = GetParam();
        PluginHost plugin(c.config, false);

        // Begins after the load, so the output holds just what the open itself prints.
        testing::internal::CaptureStdout();
        const int status = plugin.Host().Open();
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_EQ(status, c.status) << output;
        EXPECT_THAT(plugin.Events(), Contains("trace 34 1 VdOpen: rc=" + std::to_string(c.status)));

        const std::string log = plugin.Log();
        if (c.entry == nullptr)
        {
            // The exception's text reaches the client's output. The log shows where the start-up
            // stopped: after the log was made, before the driver became accessible.
            EXPECT_THAT(output, HasSubstr("VdOpen: "));
            EXPECT_THAT(output, HasSubstr("value 'maybe'"));
            EXPECT_THAT(log, HasSubstr("CreateDriver, Log instantiated."));
            EXPECT_THAT(log, Not(HasSubstr("CreateDriver, Driver accessible.")));
        }
        else
        {
            EXPECT_TRUE(InOrder(log, c_startUpRecords)) << log;
            // Undefined writes two records that contain "Entry: ", its name and then "nothing
            // started"; the other entries write one.
            EXPECT_EQ(Count(log, "Entry: "), std::string(c.entry) == "Undefined" ? 2u : 1u) << log;
            EXPECT_THAT(log, HasSubstr("Entry: " + std::string(c.entry)));
        }
        // Compared as std::string, because == on two const char pointers would compare addresses
        // and not text.
        const bool bridge = c.kept != nullptr && std::string(c.kept) == "bridge";
        const bool echo = c.kept != nullptr && std::string(c.kept) == "echo server";
        EXPECT_EQ(Count(log, "Run shared memory transport"), bridge ? 1u : 0u);
        EXPECT_EQ(AnyRowFromThread(log, "Bridge/"), bridge);
        EXPECT_EQ(Count(log, "EchoServer starting."), echo ? 1u : 0u);
        EXPECT_EQ(AnyRowFromThread(log, "EchoServer/"), echo);
        // Expected when an entry was reached but nothing is kept. The case that ends in an
        // exception also keeps nothing, but never reaches its entry, so it must not have this
        // record.
        EXPECT_EQ(Count(log, "Entry: Undefined: nothing started"), c.entry != nullptr && c.kept == nullptr ? 1u : 0u);

        // The core keeps what the start-up made until the close, also after an exception.
        EXPECT_EQ(plugin.Host().Close(), 0);
        // The expected releases, newest first: the server, if there is one, then logging, then the
        // framework.
        std::vector<std::string> released;
        if (c.kept != nullptr)
            released.insert(released.end(), {"Releasing " + std::string(c.kept), "Released " + std::string(c.kept)});
        released.insert(released.end(), {"Releasing logging set-up", "Released logging set-up",
                                         "Releasing framework start-up", "Released framework start-up"});
        const std::string closed = plugin.Log();
        EXPECT_TRUE(InOrder(closed, released)) << closed;
        // The list holds two records per object, so half its size is the number of releases: 6 / 2
        // = 3 with a server, 4 / 2 = 2 without. A further release, or one done twice, would raise
        // the count.
        EXPECT_EQ(Count(closed, "Releasing "), released.size() / 2) << closed;
    }

    struct CrashHookCase
    {
        const char* name;
        const char* config;
        // The one record about the hook that this configuration must produce.
        const char* record;
    };

    class HostedCrashHookTest : public testing::TestWithParam<CrashHookCase>
    {
    };

    INSTANTIATE_TEST_SUITE_P(
        Config, HostedCrashHookTest,
        testing::Values(CrashHookCase{"Default", "", "InstallCrashHook: installed"},
                        CrashHookCase{"Enabled", "VdiCrashHookEnabled = true\r\n", "InstallCrashHook: installed"},
                        CrashHookCase{"Disabled", "VdiCrashHookEnabled = false\r\n",
                                      "InstallCrashHook: crash hook is disabled by config"}),
        [](const testing::TestParamInfo<CrashHookCase>& p) { return std::string(p.param.name); });

    SONVALE_OWN_PROCESS_SUITE(HostedCrashHookTest);

    TEST_P(HostedCrashHookTest, HookFollowsTheConfigurationAndTheOpenSucceedsEitherWay)
    {
        const CrashHookCase& c = GetParam();
        // The case's text goes in front of the entry line, so it has to be empty or end with its
        // own line break; otherwise the two keys would run together.
        PluginHost plugin(std::string(c.config) + "CitrixClientEntryPoint = Undefined\r\n", false);
        ASSERT_EQ(plugin.Host().Open(), 0);
        const std::string log = plugin.Log();
        // The hook's record comes before "Config instantiated", so the setting has already been
        // read by then.
        EXPECT_TRUE(InOrder(log, {"CreateDriver, StartUp done.", c.record, "CreateDriver, Config instantiated."}))
            << log;
        // Counts the common beginning of the records, so that a second outcome, such as installed
        // after disabled, would fail the test as well.
        EXPECT_EQ(Count(log, "InstallCrashHook: "), 1u) << log;
        EXPECT_EQ(plugin.Host().Close(), 0);
    }
}
