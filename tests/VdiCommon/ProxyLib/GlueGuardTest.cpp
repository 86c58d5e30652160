/*
 * Calls the driver procedures through the table that Load fills while the fake plug-in throws an
 * int from each of them. Every call must come back with an error status and a line on stdout
 * instead of letting the exception out. Case ties a table index to the record type its procedure
 * takes, and the calls share the test's own records. At the end the plug-in's record of calls is
 * compared with the calls made, which shows that the errors came from the plug-in's throw.
 */
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Citrix/QmVirtChannel/IcaVdApi.h"
#include "VdiCommon/ProxyLib/ProxyTestSupport.h"

// The glue of a copy of the built libSonshim.so, reached as the client
// reaches it: through the procedure table that Load publishes. The loader
// takes only std::exception and passes on the rest; the glue, the same in
// both driver libraries, takes whatever reaches it, so that nothing the
// plug-in throws ends the client.
namespace ProxyGlue
{
    using ProxyTest::ProxyInstall;
    using testing::ElementsAreArray;
    using testing::HasSubstr;

    struct GlueCall
    {
        const char* procedure; // as the glue names it in the client's log
        const char* pluginName;
        // Holds references to the records given to Case, so it may be called only while those
        // live.
        std::function<int(PVOIDPROC*)> call;
    };

    // The table's entries share one type, so the entry is cast back to a function taking the
    // Record deduced from the argument. The compiler cannot check that index and record belong
    // together: VDxPOLL with a DLLINFO would build and call through the wrong type.
    template <typename Record>
    GlueCall Case(const char* procedure, const char* pluginName, int index, VD& vd, Record& record,
                  unsigned short& size)
    {
        return {procedure, pluginName, [index, &vd, &record, &size](PVOIDPROC* procedures) {
                    using Procedure = int (*)(VD*, Record*, unsigned short*);
                    return reinterpret_cast<Procedure>(procedures[index])(&vd, &record, &size);
                }};
    }

    TEST(GlueGuardTest, ExceptionThatIsNoStdExceptionFailsTheCallInsteadOfEndingTheClient)
    {
        ProxyInstall install(ProxyInstall::WithPlugin,
                             "DOpen=throw-other;DClose=throw-other;DInfo=throw-other;DPoll=throw-other;"
                             "DQueryInformation=throw-other;DSetInformation=throw-other");
        void* library = install.Load();
        DLLLINK link{};
        ASSERT_EQ(ProxyInstall::Entry<int(DLLLINK*)>(library, "Load")(&link), CLIENT_STATUS_SUCCESS);
        ASSERT_EQ(link.ProcedureCount, unsigned(VDxCOUNT));

        VD vd{};
        VDOPEN open{};
        DLLCLOSE close{};
        std::vector<unsigned char> buffer(64);
        DLLINFO info{};
        info.pBuffer = buffer.data();
        info.ByteCount = static_cast<uint16_t>(buffer.size());
        DLLPOLL poll{};
        VDQUERYINFORMATION query{};
        VDSETINFORMATION set{};
        unsigned short size = 0;
        const std::vector<GlueCall> calls = {
            Case("VdOpen", "DOpen", VDxOPEN, vd, open, size),
            Case("VdInfo", "DInfo", VDxINFO, vd, info, size),
            Case("VdPoll", "DPoll", VDxPOLL, vd, poll, size),
            Case("VdQueryInformation", "DQueryInformation", VDxQUERYINFORMATION, vd, query, size),
            Case("VdSetInformation", "DSetInformation", VDxSETINFORMATION, vd, set, size),
            Case("VdClose", "DClose", VDxCLOSE, vd, close, size),
        };
        std::vector<std::string> reached;
        for (const GlueCall& c : calls)
        {
            SCOPED_TRACE(c.procedure);
            // Captured call by call, so that a message is matched to its own procedure. gtest
            // allows one stdout capture at a time, so each must be fetched before the next round.
            testing::internal::CaptureStdout();
            const int status = c.call(link.pProcedures);
            const std::string output = testing::internal::GetCapturedStdout();
            EXPECT_EQ(status, CLIENT_ERROR_DRIVER_NOT_OPEN);
            EXPECT_THAT(output, HasSubstr(std::string(c.procedure) + ": unknown exception\n"));
            reached.push_back(c.pluginName);
        }
        std::vector<std::string> names;
        for (const std::string& record : install.Records())
        {
            // The fake plug-in records a call twice, as "DOpen ..." and then as "DriverOpen ...".
            // The second letter drops the latter, and the cut at the first space leaves "DOpen".
            if (record[0] == 'D' && record[1] != 'r')
                names.push_back(record.substr(0, record.find(' ')));
        }
        // Order and number must match too: a call that never reached the plug-in, or a
        // "re-entered" record, fails here even if status and message were right.
        EXPECT_THAT(names, ElementsAreArray(reached));
    }
}
