/*
 * Exercises WeakRefHost and the WeakRef values it creates. Class A covers a host that is a member
 * of the object it refers to, with all its checks in the constructor; FullCycleTest covers a host
 * destroyed while its references are still held. WeakRefTest runs the two in turn.
 */
#include <memory>
#include <string>

#include "ESS/TutAssert.h"
#include "Utils/Base/BasicInterface.h"
#include "Utils/Memory/WeakRef.h"
#include "Utils/SelfTests/SelfTests.h"

namespace Utils
{
    namespace
    {
        class ITest : public IBasicInterface
        {
        public:
            virtual void Foo() = 0;
        };

        // Hands out references to itself while it is being built.
        class A : public ITest
        {
        public:
            A()
            {
                // References made and used within one statement leave nothing behind.
                m_host.Create<ITest&>(*this).Value().Foo();
                m_host.Create<ITest*>(this).Value()->Foo();
                TUT_ASSERT(m_counter == 2);
                // The temporaries above died at the end of their statements. This check must stay
                // ahead of ref0, which is a named reference and lives until the constructor ends.
                TUT_ASSERT(m_host.Empty());

                const WeakRef<ITest*> ref0 = m_host.Create<ITest*>(this);
                const WeakRef<ITest*> ref1 = m_host.Create<ITest*>(this);
                const WeakRef<ITest*> ref2;
                // Two separate Create calls for the same pointer compare equal, while the
                // default-made ref2 differs from both.
                TUT_ASSERT(ref0 == ref1);
                TUT_ASSERT(ref0 != ref2);
            }

            // Virtual calls made in A's constructor body already reach this override, which is how
            // the counter gets to 2.
            void Foo() override { ++m_counter; }

        private:
            int m_counter = 0;
            WeakRefHost m_host;
        };

        // Copies are equal while the host lives, and all empty once it is gone.
        void FullCycleTest()
        {
            auto host = std::make_unique<WeakRefHost>();
            const WeakRef<std::string> refDoom = host->Create<std::string>("Doom");
            const WeakRef<int> refInt16 = host->Create<int>(16);
            const WeakRef<int> refInt16Copy = refInt16;

            TUT_ASSERT(refDoom.Value() == "Doom");
            TUT_ASSERT(refInt16.Value() == 16);
            TUT_ASSERT(refInt16Copy.Value() == refInt16.Value());
            TUT_ASSERT(refInt16 == refInt16Copy);

            // The references are const and outlive the host, so only its destruction can have
            // emptied them.
            host.reset();

            TUT_ASSERT(refDoom.Empty());
            TUT_ASSERT(refInt16.Empty());
            TUT_ASSERT(refInt16Copy.Empty());
        }
    }

    void WeakRefTest()
    {
        {
            const A a;
        }
        FullCycleTest();
    }
}
