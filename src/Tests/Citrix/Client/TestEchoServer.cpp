/*
 * Runs the echo server on a message thread that lives as long as the returned object.
 * CreateEchoServer fills a thread profile and makes an EchoServerRunner, whose runner member
 * starts the thread with StartEchoServer. That function makes the server there and hands it a
 * function that creates the Citrix transport, so server and transport share one thread.
 */
#include "Tests/Citrix/Client/TestEchoServer.h"

#include "Citrix/Client/CitrixClient.h"
#include "Tests/Vdi/Client/VdiTestEchoServer.h"
#include "iCore/ThreadRunnerFunc.h"

namespace Tests
{
    namespace Citrix
    {
        namespace Client
        {
            namespace
            {
                // Destroying the runner stops the "EchoServer" thread, which
                // deletes the server, and joins it.
                class EchoServerRunner : public Utils::IVirtualDestroy
                {
                public:
                    explicit EchoServerRunner(const iCore::ThreadRunnerFuncProfile& profile)
                        : m_runner(std::make_unique<iCore::ThreadRunnerFunc>(profile, &StartEchoServer))
                    {
                    }

                private:
                    // Static, since the runner is given a plain function; the server finds its
                    // thread through getMsgThread(), so the argument is not needed.
                    static void StartEchoServer(iCore::MsgThread&)
                    {
                        // Owned by the thread it is made on.
                        new Vdi::Client::VdiTestEchoServer([](const VdiCommon::LlEnvToCreate& env) {
                            // The log and the event sink in env belong to the server, so the
                            // transport must not outlive it.
                            return ::Citrix::Client::CreateLowLevelTransport(env.thread, env.log, env.events);
                        });
                    }

                    std::unique_ptr<iCore::ThreadRunnerFunc> m_runner;
                };
            }

            std::unique_ptr<Utils::IVirtualDestroy> CreateEchoServer()
            {
                iCore::ThreadRunnerFuncProfile profile;
                profile.m_name = "EchoServer";
                profile.m_priority = Platform::Thread::LowPriority;
                profile.m_creationTimeoutMs = 0;
                profile.m_joinTimeoutMs = 0;
                return std::make_unique<EchoServerRunner>(profile);
            }
        }
    }
}
