#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "Support/ScopedEnvVar.h"
#include "VdiCommon/ProxyLib/ProxyTestSupport.h"

// A copy of the built libSonshim.so called in process, as the client's glue
// calls its Driver* functions, with the fake plug-in beside it (or not yet).
namespace ProxyForward
{
    using ProxyTest::ProxyInstall;
    using testing::ElementsAre;
    using testing::ElementsAreArray;
    using testing::IsEmpty;

    // The fake's record of one call: its name and argument pointers.
    std::string Call(const std::string& name, std::initializer_list<const void*> args)
    {
        std::string text = name;
        for (const void* arg : args)
            text += " " + ProxyTest::PointerText(arg);
        return text;
    }

    // The client's records of every kind, each at an address of its own.
    struct ClientRecords
    {
        VD vd{};
        VDOPEN open{};
        DLLCLOSE close{};
        DLLINFO info{};
        DLLPOLL poll{};
        VDQUERYINFORMATION query{};
        VDSETINFORMATION set{};
        VDLASTERROR error{};
        unsigned short size = 0;
    };

    // Calls the proxy's DriverPoll.
    int Poll(void* library, ClientRecords& records)
    {
        return ProxyInstall::Entry<int(VD*, DLLPOLL*, unsigned short*)>(library, "DriverPoll")(
            &records.vd, &records.poll, &records.size);
    }

    std::string LdLibraryPath()
    {
        const char* value = ::getenv("LD_LIBRARY_PATH");
        return value != nullptr ? value : "<unset>";
    }

    // An entry point of the proxy, the plug-in's name it must reach (and
    // from there the plug-in's Driver* of the entry point's name), and the
    // status the fake answers.
    struct ForwardCase
    {
        const char* entry;
        const char* pluginName;
        int status;
        std::vector<const void*> args;
        std::function<int(void* library)> call;
    };

    // A case of the six entry points with a record and a size pointer.
    template <typename Record>
    ForwardCase ThreeArgCase(const char* entry, const char* pluginName, int status, ClientRecords& r, Record* record)
    {
        return {entry, pluginName, status, {&r.vd, record, &r.size}, [entry, &r, record](void* library) {
                    return ProxyInstall::Entry<int(VD*, Record*, unsigned short*)>(library, entry)(&r.vd, record,
                                                                                                   &r.size);
                }};
    }

    TEST(ProxyForwardTest, EachEntryPointReachesItsPluginNameWithTheSameArguments)
    {
        // DInfo's 1004 (buffer too small) must reach the client unchanged too.
        ProxyInstall install(ProxyInstall::WithPlugin, "DOpen=11;DClose=12;DInfo=1004;DPoll=21;DQueryInformation=15;"
                                                       "DSetInformation=16;DGetLastError=17");
        void* library = install.Load();
        ClientRecords r;
        const std::vector<ForwardCase> cases = {
            ThreeArgCase("DriverOpen", "DOpen", 11, r, &r.open),
            ThreeArgCase("DriverClose", "DClose", 12, r, &r.close),
            ThreeArgCase("DriverInfo", "DInfo", 1004, r, &r.info),
            ThreeArgCase("DriverPoll", "DPoll", 21, r, &r.poll),
            ThreeArgCase("DriverQueryInformation", "DQueryInformation", 15, r, &r.query),
            ThreeArgCase("DriverSetInformation", "DSetInformation", 16, r, &r.set),
            {"DriverGetLastError", "DGetLastError", 17, {&r.vd, &r.error}, [&r](void* lib) {
                 return ProxyInstall::Entry<int(VD*, VDLASTERROR*)>(lib, "DriverGetLastError")(&r.vd, &r.error);
             }},
        };
        std::vector<std::string> expected;
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.entry);
            EXPECT_EQ(c.call(library), c.status);
            std::string args;
            for (const void* arg : c.args)
                args += " " + ProxyTest::PointerText(arg);
            expected.push_back(c.pluginName + args);
            expected.push_back(c.entry + args);
        }
        EXPECT_THAT(install.Records(), ElementsAreArray(expected));
    }

    TEST(ProxyForwardTest, PluginExceptionIsAnsweredWithSuccessAndThePluginStaysLoaded)
    {
        const ScopedEnvVar path("LD_LIBRARY_PATH", "/x");
        ProxyInstall install(ProxyInstall::WithPlugin, "DOpen=throw:cannot start;DClose=12");
        void* library = install.Load();
        ClientRecords r;
        EXPECT_EQ(
            ProxyInstall::Entry<int(VD*, VDOPEN*, unsigned short*)>(library, "DriverOpen")(&r.vd, &r.open, &r.size), 0);
        EXPECT_EQ(
            ProxyInstall::Entry<int(VD*, DLLCLOSE*, unsigned short*)>(library, "DriverClose")(&r.vd, &r.close, &r.size),
            12);
        EXPECT_THAT(install.Records(),
                    ElementsAre(Call("DOpen", {&r.vd, &r.open, &r.size}), Call("DriverOpen", {&r.vd, &r.open, &r.size}),
                                Call("DClose", {&r.vd, &r.close, &r.size}),
                                Call("DriverClose", {&r.vd, &r.close, &r.size})));
        // Extended once: the second call found the plug-in loaded.
        EXPECT_EQ(LdLibraryPath(), "/x:" + install.Dir());
    }

    // The client's open fails as the plug-in's own entry points fail without
    // a driver object; the failed load is final, so no later call extends
    // the environment again or loads a plug-in that appeared since.
    TEST(ProxyForwardTest, WithoutThePluginTheOpenFailsAndNoCallTriesAgain)
    {
        const ScopedEnvVar path("LD_LIBRARY_PATH", "/x");
        ProxyInstall install(ProxyInstall::ProxyOnly, "DOpen=0;DPoll=21;DClose=0");
        void* library = install.Load();
        ClientRecords r;
        const std::string extended = "/x:" + install.Dir();

        EXPECT_EQ(
            ProxyInstall::Entry<int(VD*, VDOPEN*, unsigned short*)>(library, "DriverOpen")(&r.vd, &r.open, &r.size),
            CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(LdLibraryPath(), extended);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Poll(library, r), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(LdLibraryPath(), extended);

        install.AddPlugin();
        EXPECT_EQ(Poll(library, r), CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(
            ProxyInstall::Entry<int(VD*, DLLCLOSE*, unsigned short*)>(library, "DriverClose")(&r.vd, &r.close, &r.size),
            CLIENT_ERROR_NO_DRIVER_OBJECT);
        EXPECT_EQ(LdLibraryPath(), extended);
        EXPECT_THAT(install.Records(), IsEmpty());
    }

    // A plug-in that loads but lacks a name the loader forwards to (a wrong
    // or truncated install) is a failed load, as a missing one is: the open
    // fails, no call reaches the plug-in, and none of the names it has is
    // answered for the one it lacks.
    TEST(ProxyForwardTest, PluginWithoutAnEntryPointIsAFailedLoad)
    {
        for (const char* missing : {"DOpen", "DPoll", "DGetLastError"})
        {
            SCOPED_TRACE(missing);
            const ScopedEnvVar path("LD_LIBRARY_PATH", "/x");
            ProxyInstall install(ProxyInstall::ProxyOnly, "DOpen=0;DPoll=21;DClose=0;DGetLastError=0");
            install.AddPlugin(ProxyInstall::FakeWithout(missing));
            void* library = install.Load();
            ClientRecords r;
            EXPECT_EQ(
                ProxyInstall::Entry<int(VD*, VDOPEN*, unsigned short*)>(library, "DriverOpen")(&r.vd, &r.open, &r.size),
                CLIENT_ERROR_NO_DRIVER_OBJECT);
            EXPECT_EQ(Poll(library, r), CLIENT_ERROR_NO_DRIVER_OBJECT);
            EXPECT_EQ(ProxyInstall::Entry<int(VD*, VDLASTERROR*)>(library, "DriverGetLastError")(&r.vd, &r.error),
                      CLIENT_ERROR_NO_DRIVER_OBJECT);
            EXPECT_EQ(ProxyInstall::Entry<int(VD*, DLLCLOSE*, unsigned short*)>(library, "DriverClose")(
                          &r.vd, &r.close, &r.size),
                      CLIENT_ERROR_NO_DRIVER_OBJECT);
            EXPECT_THAT(install.Records(), IsEmpty());
            EXPECT_EQ(LdLibraryPath(), "/x:" + install.Dir());
        }
    }

    struct PathCase
    {
        const char* before; // null: unset
        std::string after;  // with D for the proxy's folder
    };

    TEST(ProxyForwardTest, LibrarySearchPathGetsTheProxysFolder)
    {
        const std::vector<PathCase> cases = {
            {nullptr, "D"}, {"", "D"}, {"X", "X:D"}, {"X:", "X:D:"}, {"X:Y", "X:Y:D"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.before != nullptr ? c.before : "<unset>");
            const ScopedEnvVar path("LD_LIBRARY_PATH", c.before);
            ProxyInstall install(ProxyInstall::WithPlugin);
            ClientRecords r;
            EXPECT_EQ(Poll(install.Load(), r), 0);
            std::string expected = c.after;
            expected.replace(expected.find('D'), 1, install.Dir());
            EXPECT_EQ(LdLibraryPath(), expected);
        }
    }
}
