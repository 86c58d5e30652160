/*
 * Drives the soft checks through passing and failing conditions against a list that holds one
 * string. Run looks items up by index through two helpers that differ only in what they do when
 * the check yields false: one returns null, the other raises. It then fires the Process overloads
 * directly with a condition that is always false. RunEssAssertElseTests traces, runs all this once
 * and leaves by throwing.
 */
#include "ESS/AssertElseSelfTest.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <fmt/xchar.h>

#include "ESS/AssertElse.h"
#include "ESS/Assert.h"
#include "ESS/Exception.h"
#include "ESS/Raise.h"
#include "QmLogV2/DefaultCfg/LogInstance.h"
#include "QmLogV2/Tag.h"
#include "QmLogV2/Tracer.h"

// A soft check whose reported condition is the one the code tests.
#define ESS_SOFT_CHECK(cond, ...) ((cond) || ::ESS::AssertElse::Process(#cond, ESS_LOCATION, __VA_ARGS__))

namespace ESS
{
    namespace
    {
        class Tests
        {
        public:
            // One element goes in, so index 0 is the only one in range and the size printed in the
            // failure texts is 1.
            Tests() { m_list.push_back(std::make_unique<std::string>()); }

            // Step by step, as a user of the soft checks would meet them.
            void Run()
            {
                ESS_ASSERT(GetAt(0) != 0);

                // Out of range: the results are not looked at.
                GetAt(1);
                GetAt(2);

                GetAtThrow(0);
                try
                {
                    GetAtThrow(1);
                    // Reached only if GetAtThrow(1) returned instead of throwing; the false value
                    // then turns that into a fatal assertion.
                    const bool ok = false;
                    ESS_ASSERT(ok);
                }
                catch (const std::exception&)
                {
                    // the fall-back did its job
                }

                Variations();
                Variations();
            }

        private:
            std::string* GetAt(std::size_t index)
            {
                // For index 1 and size 1 the test 1 < 1 is false, so Process runs and its result
                // decides whether null is returned. When the condition holds, the ||
                // short-circuits and Process is not called.
                if (!ESS_SOFT_CHECK(index < m_list.size(), "bad index {} for size {}", index, m_list.size()))
                    return nullptr;
                return m_list[index].get();
            }

            std::string* GetAtThrow(std::size_t index)
            {
                if (!ESS_SOFT_CHECK(index < m_list.size(), ""))
                {
                    // ESS::Exception derives from std::exception through BaseException, so the
                    // catch in Run takes it.
                    ESS::DoExceptionPayload<ESS::Exception>(
                        ESS_LOCATION, fmt::format(L"bad index {} for size {}", index, m_list.size()), boost::any());
                }
                return m_list[index].get();
            }

            // One failed check through each overload of Process.
            static void Variations()
            {
                static_cast<void>(ESS_SOFT_CHECK(false, ""));
                static_cast<void>(ESS_SOFT_CHECK(false, "42"));
                static_cast<void>(ESS_SOFT_CHECK(false, "{}", 42));
                static_cast<void>(ESS_SOFT_CHECK(false, std::string("{}"), 42));
                static_cast<void>(ESS_SOFT_CHECK(false, L"42"));
                static_cast<void>(ESS_SOFT_CHECK(false, L"{}", 42));
                static_cast<void>(ESS_SOFT_CHECK(false, std::wstring(L"{}"), 42));
            }

            std::vector<std::unique_ptr<std::string>> m_list;
        };
    }

    void RunEssAssertElseTests()
    {
        QmLogV2::Tracer::Trace(ESS_LOCATION, false, QmLogV2::RootNode(), QmLogV2::g_logTrace);
        {
            // The inner scope destroys the list before the throw below.
            Tests tests;
            tests.Run();
        }
        // Keeps the [[noreturn]] promise. The type derives from BaseException, not ESS::Exception,
        // so a handler for the latter does not catch it.
        throw NoReturnException(ESS_LOCATION);
    }
}

#undef ESS_SOFT_CHECK
